function nubrel_skip(reason)
% NUBREL_SKIP  End the current case as skipped, saying why.
  error('nubrel:skip', 'skipped: %s', reason);
end
