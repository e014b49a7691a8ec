function [status, out, err] = nubrel_child(code)
% NUBREL_CHILD  Run CODE in a new octave-cli and capture what it prints.
%
%   CODE is a text or a cell of lines. The child inherits this process's
%   environment and current folder and finds nubrel_store and the suite's
%   helpers on its path; it exits with status 0 when CODE ran to its end.
%   OUT is the child's standard output, ERR its standard error. Use it to
%   see the lines of the system itself, which Octave's evalc does not
%   capture. The child gets the suite's configuration too, so that CODE
%   may run cases that start children of their own.
  cfg = nubrel_test_config();
  if iscell(code)
    code = strjoin(code, "\n");
  end
  dir_name = nubrel_temp_dir();
  cleanup = onCleanup(@() nubrel_remove_dir(dir_name));
  script = fullfile(dir_name, 'nubrel_child_script.m');
  errfile = fullfile(dir_name, 'stderr.txt');
  fid = fopen(script, 'w');
  fields = fieldnames(cfg);
  pairs = cell(1, numel(fields));
  for k = 1:numel(fields)
    pairs{k} = sprintf('''%s'', ''%s''', fields{k}, strrep(cfg.(fields{k}), '''', ''''''));
  end
  fprintf(fid, 'addpath(''%s'');\naddpath(''%s'');\nnubrel_test_config(''set'', struct(%s));\n%s\n', ...
          cfg.mexdir, cfg.testsdir, strjoin(pairs, ', '), code);
  fclose(fid);
  [status, out] = system(sprintf('"%s" --quiet --norc --no-history "%s" 2>"%s"', ...
                                 cfg.octave_cli, script, errfile));
  err = fileread(errfile);
end
