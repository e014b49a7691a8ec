classdef NubrelTestPoint
  % A classdef value that the stack stores through its toStruct method and
  % rebuilds through its constructor, which the struct names.
  properties
    xy = [0 0];
    label = '';
  end
  methods
    function obj = NubrelTestPoint(xy, label)
      if nargin == 1 && isstruct(xy)
        obj.xy = xy.xy;
        obj.label = xy.label;
      elseif nargin > 0
        obj.xy = xy;
        obj.label = label;
      end
    end
    function s = toStruct(obj)
      s = struct('xy', obj.xy, 'label', obj.label, 'nubrel_cname', 'NubrelTestPoint');
    end
  end
end
