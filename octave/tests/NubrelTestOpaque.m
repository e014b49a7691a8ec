classdef NubrelTestOpaque
  % A classdef value without toStruct: the stack refuses it.
  properties
    data = 1;
  end
end
