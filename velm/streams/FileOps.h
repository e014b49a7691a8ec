// Opening and removal of the backing files of the file-backed streams, which
// may sit in a shared directory under a name that others can predict.
#ifndef VELM_STREAMS_FILEOPS_H
#define VELM_STREAMS_FILEOPS_H

#include <string>

namespace VELM {

// Opens `path` for reading and writing and empties it, creating it with mode
// 0600 when missing. Refused, with -1 and errno set, when the path is a
// symbolic link (ELOOP), is not a regular file (EINVAL), belongs to another
// user (EPERM) or has further hard links (EMLINK); a refused file is left
// untouched. The caller's own regular file of that name is truncated and its
// mode narrowed to 0600. The descriptor is close-on-exec and owned by the
// caller. Never throws.
int openPrivateFile(const std::string& path);

// Removes `path` with the standard remove. A failure writes "error: remove of
// file '<path>' failed: <strerror>" to VELM::logStream; a success writes
// "removed file '<path>'" when announceSuccess is set. Never throws.
void removeFileLogged(const std::string& path, bool announceSuccess);

}  // namespace VELM

#endif  // VELM_STREAMS_FILEOPS_H
