// Opening and removal of the backing files of the file-backed streams, which
// may sit in a shared directory under a name that others can predict.
#ifndef VELM_FILE_FILEOPS_H
#define VELM_FILE_FILEOPS_H

#include <cstdio>
#include <string>

namespace VELM {

// Opens `path` for reading and writing and empties it, creating it with mode
// 0600 when missing (OpenOptions::privateFile). Refused, with -1 and errno
// set, when the path is a symbolic link (ELOOP), is not a regular file
// (EINVAL), belongs to another user (EPERM) or has further hard links
// (EMLINK); a refused file is left untouched. The caller's own regular file
// of that name is truncated and its mode narrowed to 0600. The descriptor is
// close-on-exec and owned by the caller. Never throws.
int openPrivateFile(const std::string& path);

// openPrivateFile, then a stdio FILE over the descriptor with the stdio mode
// `mode` (which must read and write, as "w+b"; the file is emptied either
// way). nullptr with errno set on failure (nothing stays open). The caller
// owns the FILE and closes it with fclose.
std::FILE* openPrivateStdioFile(const std::string& path, const char* mode);

// The descriptor number under a stdio FILE, for diagnostics.
int stdioDescriptor(std::FILE* file);

// Removes `path` with the standard remove. A failure writes "error: remove of
// file '<path>' failed: <strerror>" to VELM::logStream; a success writes
// "removed file '<path>'" when announceSuccess is set. Never throws.
void removeFileLogged(const std::string& path, bool announceSuccess);

}  // namespace VELM

#endif  // VELM_FILE_FILEOPS_H
