// The size of the stack file as the file system reports it, for mode 6. One
// implementation per platform (stack_file_size_posix.cpp: stat;
// stack_file_size_win32.cpp: the wide 64-bit attributes call, so that a UTF-8
// name and a size beyond 2 GiB come out right).
#ifndef NUBREL_STACK_STACK_FILE_SIZE_H
#define NUBREL_STACK_STACK_FILE_SIZE_H

#include <cstdint>
#include <string>

namespace nubrel {

// The size in bytes of the file named `name` (UTF-8), or -1 with an errno
// value in *error when the system cannot tell (no such file among them).
// With `allocated` (a compressed stack, whose file has holes where blocks
// compressed) the bytes allocated to the file where that is less (POSIX; on
// Windows the size). Writes nothing, never throws.
std::int64_t stackFileSize(const std::string& name, int* error, bool allocated = false);

}  // namespace nubrel

#endif  // NUBREL_STACK_STACK_FILE_SIZE_H
