classdef ProbeObject
  % A classdef value for the host probe: converts itself with toStruct and
  % is rebuilt by its constructor from that struct.
  properties
    value = 0;
  end
  methods
    function obj = ProbeObject(v)
      if nargin > 0 && isstruct(v)
        obj.value = v.value;
      elseif nargin > 0
        obj.value = v;
      end
    end
    function s = toStruct(obj)
      s = struct('value', obj.value, 'nubrel_cname', 'ProbeObject');
    end
  end
  methods (Static)
    function obj = fromStruct(s)
      obj = ProbeObject(s.value);
    end
  end
end
