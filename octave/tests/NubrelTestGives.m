classdef NubrelTestGives
  % A value whose toStruct gives whatever it was made with: the stack
  % refuses every result but a struct naming its rebuild function.
  properties
    result = [];
  end
  methods
    function obj = NubrelTestGives(result)
      obj.result = result;
    end
    function s = toStruct(obj)
      s = obj.result;
    end
  end
end
