classdef NubrelTestInterrupt
  % A value whose rebuild sends the process a real SIGINT (Ctrl-C) once, the
  % first time it runs after the variable NUBREL_TEST_INTERRUPT is set to
  % 'arm'; later rebuilds work.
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
      s = struct('tag', obj.tag, 'nubrel_cname', 'NubrelTestInterrupt');
    end
  end
end
