function nubrel_assert_contains(text, needles, what)
% NUBREL_ASSERT_CONTAINS  Require each line of NEEDLES in TEXT, in order.
%
%   NEEDLES is a text or a cell of texts; each must occur in TEXT after the
%   previous one. WHAT names TEXT in the failure message.
  if ischar(needles)
    needles = {needles};
  end
  if nargin < 3
    what = 'the output';  % else Octave's function what, a struct
  end
  from = 1;
  for k = 1:numel(needles)
    at = strfind(text(from:end), needles{k});
    if isempty(at)
      error('nubrel:test', '%s lacks "%s"%s\n--- %s ---\n%s\n---', what, needles{k}, ...
            ifelse_text(k > 1, ' after the lines before it', ''), what, text);
    end
    from = from + at(1) - 1 + numel(needles{k});
  end
end

function t = ifelse_text(c, a, b)
  if c
    t = a;
  else
    t = b;
  end
end
