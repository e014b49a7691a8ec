function err = nubrel_expect_error(f, message, identifier)
% NUBREL_EXPECT_ERROR  Call F and require it to fail with MESSAGE.
%
%   MESSAGE is the exact text Octave shows (err.message); IDENTIFIER, when
%   given, the exact identifier ('' for none). Returns the error.
  try
    f();
  catch err
    if ~strcmp(err.message, message)
      error('nubrel:test', '%s: wrong message\n  got:      "%s"\n  expected: "%s"', ...
            func2str(f), err.message, message);
    end
    if nargin > 2 && ~strcmp(err.identifier, identifier)
      error('nubrel:test', '%s: wrong identifier "%s", expected "%s"', ...
            func2str(f), err.identifier, identifier);
    end
    return;
  end
  error('nubrel:test', '%s: no error, expected "%s"', func2str(f), message);
end
