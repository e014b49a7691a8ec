function [same, why] = nubrel_same(a, b, where)
% NUBREL_SAME  Whether B is A as the stack must give it back.
%
%   Compares class, size and sparsity at every level, values with NaN equal
%   to NaN, field names in order, function handles by their text and
%   objects with isequal. WHY names the first difference.
  if nargin < 3
    where = 'value';
  end
  same = false;
  why = '';
  if ~strcmp(class(a), class(b))
    why = sprintf('%s: class %s, expected %s', where, class(b), class(a));
  elseif ~isequal(size(a), size(b))
    why = sprintf('%s: size %s, expected %s', where, mat2str(size(b)), mat2str(size(a)));
  elseif issparse(a) ~= issparse(b)
    why = sprintf('%s: sparse %d, expected %d', where, issparse(b), issparse(a));
  elseif iscell(a)
    for k = 1:numel(a)
      [same, why] = nubrel_same(a{k}, b{k}, sprintf('%s{%d}', where, k));
      if ~same
        return;
      end
    end
    same = true;
  elseif isstruct(a)
    if ~isequal(fieldnames(a), fieldnames(b))
      why = sprintf('%s: fields %s, expected %s', where, strjoin(fieldnames(b)', ','), ...
                    strjoin(fieldnames(a)', ','));
      return;
    end
    names = fieldnames(a);
    for k = 1:numel(a)
      for f = 1:numel(names)
        [same, why] = nubrel_same(a(k).(names{f}), b(k).(names{f}), ...
                                  sprintf('%s(%d).%s', where, k, names{f}));
        if ~same
          return;
        end
      end
    end
    same = true;
  elseif is_function_handle(a)
    same = strcmp(func2str(a), func2str(b));
    if ~same
      why = sprintf('%s: handle %s, expected %s', where, func2str(b), func2str(a));
    end
  elseif isobject(a)
    same = isequal(a, b);
    if ~same
      why = sprintf('%s: object differs', where);
    end
  else
    same = isequaln(a, b);
    if ~same
      why = sprintf('%s: values differ', where);
    end
  end
end
