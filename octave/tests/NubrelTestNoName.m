classdef NubrelTestNoName
  % A classdef value whose toStruct names no rebuilding function: the
  % stack refuses it.
  properties
    data = 7;
  end
  methods
    function s = toStruct(obj)
      s = struct('data', obj.data);
    end
  end
end
