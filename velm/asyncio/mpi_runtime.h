// MPI's life cycle in a process that loads this library as a plugin (a MEX
// file that the host may unload and load again), and the texts of MPI errors.
//
// acquireMpi decides, each time an MPI-IO object is built:
// - MPI finalised already in this process: refused ("error: AsynchronousIO_MPIO:
//   MPI has been finalized in this process").
// - MPI initialised by someone else (the host's program, an MPI package, an
//   earlier load of ours): used as it is, never finalised here. Accepted at
//   thread level MPI_THREAD_SERIALIZED and above, or at a lower level when the
//   calling thread is the one that initialised MPI.
// - not initialised: MPI_Init_thread (singleton: no launcher needed) asking for
//   MPI_THREAD_SERIALIZED, since the host may call from any one thread at a
//   time. Open MPI ends the whole process when its own start fails, so outside
//   a launcher a child process tries first (fork, MPI_Init_thread,
//   MPI_Finalize, exit) and a failure there refuses the stack instead:
//   "error: AsynchronousIO_MPIO: MPI cannot be initialised in this process
//   (a trial start in a child process <how it ended>)". With Open MPI, both
//   starts run with OMPI_MCA_pml=ob1 unless the user has set it (no UCX
//   probe: the stack sends no message); it is removed from the environment
//   again once MPI has started.
//   MPI is finalised when the process exits, not when the library is unloaded:
//   MPI cannot be initialised twice in a process, so finalising at unload
//   would make every later load fail. The library holding MPI stays loaded
//   (RTLD_NODELETE) so that the handler outlives this one.
// At verbosity 1 and above one line says which case applied.
//
// Threading: called on the host's calling thread, one call at a time.
#ifndef VELM_ASYNCIO_MPI_RUNTIME_H
#define VELM_ASYNCIO_MPI_RUNTIME_H

#include <string>

namespace VELM {

// True when MPI is ready for MPI-IO from the calling thread; false after one
// "error: " line on the log stream.
[[nodiscard]] bool acquireMpi(int verbosity);

// True while MPI can be called (initialised and not yet finalised).
bool mpiRunning();

// The text MPI_Error_string gives for an MPI error code.
std::string mpiErrorText(int code);

// The errno value that best matches an MPI error code (ENOSPC for
// MPI_ERR_NO_SPACE, ENOENT for MPI_ERR_NO_SUCH_FILE, ...; EIO otherwise).
int mpiErrorToErrno(int code);

}  // namespace VELM

#endif  // VELM_ASYNCIO_MPI_RUNTIME_H
