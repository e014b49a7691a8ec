function bytes = nubrel_resident_bytes()
  % The process's resident memory in bytes (VmRSS of /proc/self/status).
  status = fileread('/proc/self/status');
  bytes = sscanf(status(strfind(status, 'VmRSS:') + 6:end), '%d', 1) * 1024;
end
