classdef NubrelTestExit
  % A value whose rebuild (NUBREL_TEST_EXIT set to 'arm') or whose toStruct
  % (set to 'arm-push') calls exit(3).
  properties
    tag = 0;
  end
  methods
    function obj = NubrelTestExit(s)
      if nargin == 1 && isstruct(s)
        obj.tag = s.tag;
        if strcmp(getenv('NUBREL_TEST_EXIT'), 'arm')
          exit(3);
        end
      elseif nargin == 1
        obj.tag = s;
      end
    end
    function s = toStruct(obj)
      if strcmp(getenv('NUBREL_TEST_EXIT'), 'arm-push')
        exit(3);
      end
      s = struct('tag', obj.tag, 'nubrel_cname', 'NubrelTestExit');
    end
  end
end
