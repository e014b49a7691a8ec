classdef NubrelTestReentrant
  % A value whose toStruct pushes and whose rebuild pops, each inside a try:
  % the message of each refused call is kept in the global
  % nubrel_reentrant_messages.
  properties
    tag = 0;
  end
  methods
    function obj = NubrelTestReentrant(s)
      if nargin == 1 && isstruct(s)
        obj.tag = s.tag;
        NubrelTestReentrant.attempt(@() nubrel_store(0));
      elseif nargin == 1
        obj.tag = s;
      end
    end
    function s = toStruct(obj)
      NubrelTestReentrant.attempt(@() nubrel_store(1, 'inner push'));
      s = struct('tag', obj.tag, 'nubrel_cname', 'NubrelTestReentrant');
    end
  end
  methods (Static)
    function attempt(call)
      global nubrel_reentrant_messages
      try
        call();
        nubrel_reentrant_messages{end+1} = 'the inner call worked';
      catch err
        nubrel_reentrant_messages{end+1} = err.message;
      end
    end
  end
end
