// Opening and removal of the backing files of the file-backed streams, which
// may sit in a shared directory under a name that others can predict.
#ifndef VELM_FILE_FILE_OPS_H
#define VELM_FILE_FILE_OPS_H

#include <cstdio>
#include <string>

#include "velm/file/PosixFile.h"

namespace VELM {

// A stdio FILE opened under the file layer's policy (PosixFile), and which
// file it is.
struct PrivateStdioFile {
  // nullptr on failure (nothing stays open); otherwise owned by the caller,
  // who closes it with fclose (which releases the lock).
  std::FILE* file = nullptr;
  FileIdentity identity;
  // The errno value of a failure, 0 after success.
  int error = 0;
  // True when the policy refused the path (its line has been written).
  bool refused = false;
};

// Opens `path` as OpenOptions::privateFile says (read and write, created with
// mode 0600 or the caller's own regular file narrowed to 0600, locked, then
// emptied; anything else refused with its line), then a stdio FILE over the
// descriptor with the stdio mode `mode` (which must read and write, as
// "w+b"; the file is emptied either way). The descriptor is close-on-exec.
// Never throws apart from std::bad_alloc.
PrivateStdioFile openPrivateStdioFile(const std::string& path, const char* mode);

// The descriptor number under a stdio FILE, for diagnostics.
int stdioDescriptor(std::FILE* file);

// Removes `path` when it still names the file `identity` (device and inode:
// the file that the caller opened and still holds); nothing at all, and no
// line, when the identity is not known (the path was refused or never
// opened). A path that names another file now is left alone with "error:
// remove of file '<path>' refused: it is no longer the file the stack
// created"; a failure (the path gone, say) writes "error: remove of file
// '<path>' failed: <strerror>"; a success writes "removed file '<path>'"
// when announceSuccess is set. All lines go to VELM::logStream. Never throws.
void removeOwnedFile(const std::string& path, const FileIdentity& identity, bool announceSuccess);

// Removes `path` by name whatever it is now (the Windows file stream, whose
// file nobody else can open while it is held): "error: remove of file
// '<path>' failed: <text>" on failure, "removed file '<path>'" on success
// when announceSuccess is set. Never throws.
void removeFileLogged(const std::string& path, bool announceSuccess);

}  // namespace VELM

#endif  // VELM_FILE_FILE_OPS_H
