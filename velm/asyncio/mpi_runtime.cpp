#include "velm/asyncio/mpi_runtime.h"

#include <dlfcn.h>
#include <mpi.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "velm/diag/diag.h"

// The C++ runtime's registration of exit handlers, with the shared object they
// belong to (nullptr: the program itself, run by exit() only).
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument, void* dsoHandle);

namespace VELM {

namespace {

constexpr int kWantedLevel = MPI_THREAD_SERIALIZED;
constexpr int kTrialSeconds = 60;

// A launcher (mpirun, mpiexec, srun) gives its ranks these; a child of a rank
// must not start MPI as that rank a second time.
bool startedByLauncher() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}

// Open MPI's defaults for a process started without a launcher, for as
// long as MPI starts (its parameters are read then) and only those the user
// has not set: a stack over MPI_COMM_SELF sends no message, yet by default
// the start probes the UCX transport, which made the first call of a stack
// 0.74 s instead of 0.37 s here. (Starting without the supporting daemon as
// well, ess_singleton_isolated, saved another 0.26 s, but such processes
// share one session directory, and MPI-IO's shared-file-pointer files of
// stacks started side by side then collide.) Removed again afterwards, so
// that programs the host starts later see the environment as it was.
class SingletonStartDefaults {
 public:
  SingletonStartDefaults() {
#ifdef OPEN_MPI
    set_ = std::getenv(kName) == nullptr && ::setenv(kName, "ob1", 0) == 0;
#endif
  }
  SingletonStartDefaults(const SingletonStartDefaults&) = delete;
  SingletonStartDefaults& operator=(const SingletonStartDefaults&) = delete;
  ~SingletonStartDefaults() {
    if (set_) (void)::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "OMPI_MCA_pml";
  bool set_ = false;
};

// Keeps the library that holds MPI's state loaded for the life of the
// process, and loaded globally, so that the components Open MPI opens later
// find its symbols even under a host that loaded us with RTLD_LOCAL.
void pinMpiLibrary() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&MPI_Init_thread), &info) == 0 ||
      info.dli_fname == nullptr) {
    return;  // linked statically: nothing to pin
  }
  // RTLD_NOLOAD: only raise the flags of the copy we already use.
  (void)::dlopen(info.dli_fname, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD | RTLD_NODELETE);
}

// Starts and stops MPI in a child process: empty when that worked, else how
// the child ended.
std::string trialInChild() {
  const pid_t child = ::fork();
  if (child == -1) return std::string("could not be started: ") + std::strerror(errno);
  if (child == 0) {
    int provided = 0;
    if (MPI_Init_thread(nullptr, nullptr, kWantedLevel, &provided) != MPI_SUCCESS) ::_exit(3);
    (void)MPI_Finalize();
    ::_exit(0);
  }
  int status = 0;
  for (int waited = 0;; ++waited) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done == -1 && errno != EINTR) return std::string("was lost: ") + std::strerror(errno);
    if (waited == kTrialSeconds * 100) {
      (void)::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      return "did not finish within " + std::to_string(kTrialSeconds) + " s";
    }
    ::usleep(10000);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) return "exited with code " + std::to_string(WEXITSTATUS(status));
  return "ended by signal " + std::to_string(WTERMSIG(status));
}

void finalizeAtExit() {
  // A handler in this library would be gone once the host unloads it; MPI's
  // own MPI_Finalize lives in the pinned library. The x86-64 calling
  // convention lets exit() pass it an argument it ignores and drop its result.
  auto handler = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&MPI_Finalize));
  (void)__cxa_atexit(handler, nullptr, nullptr);
}

}  // namespace

bool mpiRunning() {
  int initialized = 0, finalized = 0;
  (void)MPI_Initialized(&initialized);
  (void)MPI_Finalized(&finalized);
  return initialized != 0 && finalized == 0;
}

bool acquireMpi(int verbosity) {
  pinMpiLibrary();
  int finalized = 0;
  (void)MPI_Finalized(&finalized);
  if (finalized != 0) {
    *logStream << "error: AsynchronousIO_MPIO: MPI has been finalized in this process\n";
    return false;
  }
  int initialized = 0;
  (void)MPI_Initialized(&initialized);
  if (initialized != 0) {
    int level = MPI_THREAD_SINGLE, isMain = 0;
    (void)MPI_Query_thread(&level);
    (void)MPI_Is_thread_main(&isMain);
    if (level < kWantedLevel && isMain == 0) {
      *logStream << "error: AsynchronousIO_MPIO: MPI runs at thread level " << level
                 << ", and this is not the thread that initialised it\n";
      return false;
    }
    if (verbosity >= 1) {
      *logStream << "AsynchronousIO_MPIO: MPI is initialised already (thread level " << level
                 << "); it is used as it is\n";
    }
    return true;
  }
  std::optional<SingletonStartDefaults> defaults;
  if (!startedByLauncher()) {
    defaults.emplace();
    const std::string trial = trialInChild();
    if (!trial.empty()) {
      *logStream << "error: AsynchronousIO_MPIO: MPI cannot be initialised in this process (a "
                    "trial start in a child process "
                 << trial << ")\n";
      return false;
    }
  }
  int provided = MPI_THREAD_SINGLE;
  const int code = MPI_Init_thread(nullptr, nullptr, kWantedLevel, &provided);
  defaults.reset();
  if (code != MPI_SUCCESS) {
    *logStream << "error: AsynchronousIO_MPIO: MPI_Init_thread failed: " << mpiErrorText(code)
               << "\n";
    return false;
  }
  finalizeAtExit();
  if (verbosity >= 1) {
    *logStream << "AsynchronousIO_MPIO: initialised MPI (thread level " << provided
               << "); it is finalized when the process exits\n";
  }
  return true;
}

std::string mpiErrorText(int code) {
  char text[MPI_MAX_ERROR_STRING] = {};
  int length = 0;
  if (MPI_Error_string(code, text, &length) != MPI_SUCCESS) {
    return "MPI error " + std::to_string(code);
  }
  return std::string(text, static_cast<std::size_t>(length));
}

int mpiErrorToErrno(int code) {
  int errorClass = MPI_ERR_OTHER;
  if (MPI_Error_class(code, &errorClass) != MPI_SUCCESS) return EIO;
  switch (errorClass) {
    case MPI_SUCCESS:
      return 0;
    case MPI_ERR_NO_SPACE:
      return ENOSPC;
    case MPI_ERR_QUOTA:
      return EDQUOT;
    case MPI_ERR_NO_SUCH_FILE:
      return ENOENT;
    case MPI_ERR_FILE_EXISTS:
      return EEXIST;
    case MPI_ERR_ACCESS:
      return EACCES;
    case MPI_ERR_READ_ONLY:
      return EROFS;
    case MPI_ERR_BAD_FILE:
      return ENAMETOOLONG;
    case MPI_ERR_ARG:
    case MPI_ERR_COUNT:
      return EINVAL;
    case MPI_ERR_FILE_IN_USE:
      return EBUSY;
    case MPI_ERR_UNSUPPORTED_OPERATION:
      return ENOTSUP;
    default:
      return EIO;
  }
}

}  // namespace VELM
