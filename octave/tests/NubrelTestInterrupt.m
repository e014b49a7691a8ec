classdef NubrelTestInterrupt
  % A value whose rebuild (NUBREL_TEST_INTERRUPT set to 'arm') or whose
  % toStruct (set to 'arm-push') sends the process a real SIGINT, as Ctrl-C
  % does, once; later calls work.
  properties
    tag = 0;
  end
  methods
    function obj = NubrelTestInterrupt(s)
      if nargin == 1 && isstruct(s)
        obj.tag = s.tag;
        if strcmp(getenv('NUBREL_TEST_INTERRUPT'), 'arm')
          setenv('NUBREL_TEST_INTERRUPT', 'sent');
          kill(getpid(), 2);  % SIGINT, as Ctrl-C sends it
          pause(5);  % the interrupt arrives here
        end
      elseif nargin == 1
        obj.tag = s;
      end
    end
    function s = toStruct(obj)
      if strcmp(getenv('NUBREL_TEST_INTERRUPT'), 'arm-push')
        setenv('NUBREL_TEST_INTERRUPT', 'sent');
        kill(getpid(), 2);
        pause(5);
      end
      s = struct('tag', obj.tag, 'nubrel_cname', 'NubrelTestInterrupt');
    end
  end
end
