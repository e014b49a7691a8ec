function nubrel_remove_dir(d)
% NUBREL_REMOVE_DIR  Remove folder D and everything in it, if it exists.
  if exist(d, 'dir')
    confirm_recursive_rmdir(false, 'local');
    [~] = rmdir(d, 's');
  end
end
