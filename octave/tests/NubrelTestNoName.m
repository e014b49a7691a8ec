classdef NubrelTestNoName
  % A classdef value whose toStruct names no rebuilding function: it comes
  % back as the struct.
  properties
    data = 7;
  end
  methods
    function s = toStruct(obj)
      s = struct('data', obj.data);
    end
  end
end
