// The loader: runs a MEX file as MATLAB does (dlopen, mexFunction calls,
// dlclose) and captures what it prints.
#include <cxxabi.h>
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>
#include <typeinfo>

#include "mexhost/array.h"
#include "mexhost.h"

namespace mexhost {
namespace {

#ifdef _WIN32
// Windows: LoadLibraryW, GetProcAddress and FreeLibrary; the capture goes to
// a temporary file through the C runtime's descriptors, which the MEX file
// shares (both use msvcrt.dll).
std::wstring widePath(const std::string& path) {
  // One wide character per UTF-8 byte plus the terminator is enough room. The returned count
  // includes the terminator, so it is cut off: "é" is 2 bytes, gets 3 places, n is 2 and the
  // result has length 1. A failed conversion gives an empty string.
  std::wstring wide(path.size() + 1, L'\0');
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], static_cast<int>(wide.size()));
  wide.resize(n > 0 ? static_cast<size_t>(n - 1) : 0);
  return wide;
}
std::string lastErrorText() {
  return "Windows error " + std::to_string(static_cast<unsigned long>(GetLastError()));
}
void* loadedLibrary(const std::string& path) {
  // With flags 0 a hit adds a reference to the module, as RTLD_NOLOAD does in dlopen, so callers
  // close a non-null result once.
  HMODULE module = nullptr;
  return GetModuleHandleExW(0, widePath(path).c_str(), &module) ? module : nullptr;
}
void* openLibrary(const std::string& path, std::string* error) {
  HMODULE module = LoadLibraryW(widePath(path).c_str());
  if (module == nullptr) *error = path + ": LoadLibraryW failed: " + lastErrorText();
  return module;
}
void* librarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
int closeLibrary(void* library, std::string* error) {
  if (FreeLibrary(static_cast<HMODULE>(library))) return 0;
  *error = lastErrorText();
  return -1;
}
// A file of its own in the temporary folder, removed when its last
// descriptor closes. (The C runtime's tmpfile names its files from a counter
// in the drive's root: test programs running side by side took the same
// name and one of them was refused.)
int captureFile(const char* /*name*/) {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  wchar_t path[MAX_PATH + 1];
  if (length == 0 || length > MAX_PATH || GetTempFileNameW(folder, L"mxh", 0, path) == 0) {
    errno = EACCES;
    return -1;
  }
  const int fd = _wopen(path, _O_RDWR | _O_BINARY | _O_TEMPORARY);
  if (fd < 0) {
    const int error = errno;
    DeleteFileW(path);
    errno = error;
  }
  return fd;
}
int duplicateAbove2(int fd) { return _dup(fd); }
#else
std::string dlerrorText() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}
void* loadedLibrary(const std::string& path) {
  return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}
void* openLibrary(const std::string& path, std::string* error) {
  dlerror();
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = dlerrorText();
  return library;
}
void* librarySymbol(void* library, const char* name) {
  dlerror();
  return dlsym(library, name);
}
int closeLibrary(void* library, std::string* error) {
  const int rc = dlclose(library);
  if (rc != 0) *error = dlerrorText();
  return rc;
}
int captureFile(const char* name) { return memfd_create(name, MFD_CLOEXEC); }
// The copy gets the lowest free number from 3 up. Were descriptor 2 closed, a plain dup of 1 could
// land on 2, and the next dup2 would overwrite the saved stdout. Close-on-exec keeps the copy out
// of programs that the MEX file starts.
int duplicateAbove2(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 3); }
#endif

// Points mexAtExit at one file's exit handler for the lifetime of the object.
class ExitSlotScope {
 public:
  explicit ExitSlotScope(detail::ExitFunction* slot) : saved_(detail::exitSlot()) { detail::setExitSlot(slot); }
  ~ExitSlotScope() { detail::setExitSlot(saved_); }
  ExitSlotScope(const ExitSlotScope&) = delete;
  ExitSlotScope& operator=(const ExitSlotScope&) = delete;

 private:
  detail::ExitFunction* saved_;
};

}  // namespace

namespace detail {
std::string exceptionTypeName(const std::type_info* type) {
  // A null type means the exception being handled, so such a call belongs inside a catch block.
  if (type == nullptr) type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string s = status == 0 && readable != nullptr ? readable : type->name();
  std::free(readable);
  return s;
}
}  // namespace detail

OutputCapture::OutputCapture() {
  // Text buffered before the capture goes to its real destination first, or it would turn up in
  // the capture.
  flushStandardStreams();
  for (int k = 0; k < 2; ++k) {
    files_[k] = captureFile(k == 0 ? "mexhost-stdout" : "mexhost-stderr");
    if (files_[k] < 0) {
      const int error = errno;
      finish();
      throw std::system_error(error, std::generic_category(), "capture file");
    }
  }
  for (int k = 0; k < 2; ++k) {
    const int fd = k + 1;
    saved_[k] = duplicateAbove2(fd);  // -1 when fd was closed: closed again at the end
    if (dup2(files_[k], fd) < 0) {
      const int error = errno;
      finish();
      throw std::system_error(error, std::generic_category(), "dup2");
    }
  }
}

OutputCapture::~OutputCapture() { finish(); }

Captured OutputCapture::finish() {
  Captured text;
  // The files are the sign of a running capture: a second finish, as from the destructor after an
  // explicit one, returns empty text and leaves the descriptors alone.
  if (files_[0] < 0 && files_[1] < 0) return text;
  // Done while 1 and 2 still point at the files, so that text held in stream buffers is captured
  // as well.
  flushStandardStreams();
  for (int k = 0; k < 2; ++k) {
    const int fd = k + 1;
    if (saved_[k] >= 0) {
      dup2(saved_[k], fd);
      close(saved_[k]);
    } else if (files_[k] >= 0) {
      close(fd);
    }
    saved_[k] = -1;
  }
  for (int k = 0; k < 2; ++k) {
    if (files_[k] < 0) continue;
    (k == 0 ? text.out : text.err) = readAll(files_[k]);
    close(files_[k]);
    files_[k] = -1;
  }
  return text;
}

Captured captureOutput(const std::function<void()>& body) {
  OutputCapture capture;
  body();
  return capture.finish();
}

std::unique_ptr<MexFile> MexFile::load(const std::string& path, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  // A second dlopen would just add a reference to the same copy: no static constructor would run,
  // and a later dlclose would not unload it. The lookup itself took a reference, given back here.
  if (void* already = loadedLibrary(path)) {
    std::string ignored;
    (void)closeLibrary(already, &ignored);
    *error = path + ": is loaded already (clear it first)";
    return nullptr;
  }
  std::unique_ptr<MexFile> file(new MexFile);
  file->path_ = path;
  // "/opt/probe.mexa64" gives the base "probe.mexa64" and the name "probe". Without a slash npos +
  // 1 is 0 and the whole path is the base; the name ends at the first dot.
  std::string base = path.substr(path.find_last_of('/') + 1);
  file->name_ = base.substr(0, base.find('.'));
  {
    OutputCapture capture;
    (void)detail::takeWindow();
    // Static constructors run inside openLibrary, so their output and a mexAtExit they call must
    // find the capture and the slot in place.
    const ExitSlotScope slot(&file->exitFunction_);
    file->handle_ = openLibrary(path, error);
    file->loadOutput_ = capture.finish();
    if (detail::strictMode()) file->loadOutput_ = Captured{detail::takeWindow(), std::string()};
  }
  if (file->handle_ == nullptr) return nullptr;
  void* entry = librarySymbol(file->handle_, "mexFunction");
  if (entry == nullptr) {
    *error = path + ": exports no mexFunction";
    std::string ignored;
    // Static destructors may print, so the close runs under a capture whose text is dropped. The
    // null handle below keeps the MexFile destructor from closing the library again.
    captureOutput([&] { (void)closeLibrary(file->handle_, &ignored); });
    file->handle_ = nullptr;
    return nullptr;
  }
  file->function_ = reinterpret_cast<void (*)(int, mxArray*[], int, const mxArray*[])>(entry);
  if (void* version = librarySymbol(file->handle_, "mexfilerequiredapiversion")) {
    ApiVersion v;
    reinterpret_cast<void (*)(unsigned int*, unsigned int*)>(version)(&v.release, &v.target);
    file->apiVersion_ = v;
  }
  detail::resetTrapFlag();
  return file;
}

MexFile::~MexFile() {
  if (handle_ == nullptr) return;
  // An exception leaving a destructor would end the process.
  try {
    (void)clear();  // nobody is left to report to
  } catch (...) {
  }
}

CallResult MexFile::call(int nlhs, std::vector<const mxArray*> inputs) {
  CallResult r;
  auto refuse = [&r](const char* identifier, std::string message) {
    r.failed = true;
    r.identifier = identifier;
    r.message = std::move(message);
    return std::move(r);
  };
  if (handle_ == nullptr) return refuse("mexhost:notLoaded", path_ + " is not loaded");
  if (nlhs < 0) return refuse("mexhost:badCall", "negative number of outputs");
  for (size_t j = 0; j < inputs.size(); ++j) {
    if (inputs[j] == nullptr || !detail::isKnown(inputs[j]))
      return refuse("mexhost:badCall", "input " + std::to_string(j + 1) + " is not a live array");
  }
  // The last refusal: from here on endCall must be reached, so no early return follows until then.
  if (!detail::beginCall()) return refuse("mexhost:badCall", "a MEX call is running already");

  std::vector<bool> wasInput;
  for (const mxArray* a : inputs) {
    wasInput.push_back(a->input);
    const_cast<mxArray*>(a)->input = true;
  }
  // MATLAB gives plhs[0] a place even for nlhs 0, so a MEX file may set it unasked.
  std::vector<mxArray*> plhs(nlhs > 0 ? nlhs : 1, nullptr);
  const bool strict = detail::strictMode();
  if (strict) detail::prepareStrictCalls();
  const ExitSlotScope slot(&exitFunction_);
  try {
    OutputCapture capture;
    (void)detail::takeWindow();  // printed outside any call: nobody's
    detail::CallOutcome o =
        strict ? detail::runStrictCall(function_, nlhs, plhs.data(), static_cast<int>(inputs.size()),
                                       inputs.data())
               : detail::callCatching(function_, nlhs, plhs.data(), static_cast<int>(inputs.size()),
                                      inputs.data());
    r.failed = o.failed;
    r.abandoned = o.abandoned;
    r.identifier = std::move(o.identifier);
    r.message = std::move(o.message);
    r.exceptionType = std::move(o.exceptionType);
    // The capture ends in both modes. A strict host shows just the window text as out and keeps
    // what reached the descriptors in hidden; a kind one reports the two descriptors as out and
    // err.
    Captured text = capture.finish();
    if (strict) {
      r.out = detail::takeWindow();
      r.hidden = std::move(text);
    } else {
      r.out = std::move(text.out);
      r.err = std::move(text.err);
    }
  } catch (const std::system_error& e) {
    // The capture could not start: nothing ran.
    r.failed = true;
    r.identifier = "mexhost:capture";
    r.message = e.what();
  }

  if (!r.failed) {
    r.outputs.resize(plhs.size());
    for (size_t k = 0; k < plhs.size(); ++k) {
      mxArray* a = plhs[k];
      if (a == nullptr) continue;
      if (!detail::isLive(a, "mexFunction")) continue;
      // The caller gets sole ownership of an output. An input, something inside an input or an
      // array that is not a temporary of this call is therefore copied, not handed over.
      bool shared = a->input || detail::withinInput(a) || !detail::isTemporary(a);
      if (a->parent != nullptr) {
        detail::misuse("mexFunction", "output " + std::to_string(k + 1) +
                                          " is an element of a container");
        shared = true;
      }
      // With plhs = {a, a} the first slot takes a itself and the second a copy, so that two owners
      // do not free one array twice.
      for (size_t e = 0; e < k; ++e) shared = shared || plhs[e] == a;
      mxArray* owned = shared ? detail::duplicate(a) : a;
      // Takes the output off the call's temporaries before endCall counts what was left behind.
      if (owned != nullptr) detail::releaseTemporary(owned);
      r.outputs[k].reset(owned);
    }
  } else {
    // MATLAB drops the outputs of a failed call; they are no leak.
    for (size_t k = 0; k < plhs.size(); ++k) {
      mxArray* a = plhs[k];
      // The same pointer may stand in several slots and is destroyed once; isKnown comes first
      // because the MEX file may have freed the array itself.
      bool seen = false;
      for (size_t e = 0; e < k; ++e) seen = seen || plhs[e] == a;
      if (a != nullptr && !seen && detail::isKnown(a) && detail::isTemporary(a)) detail::destroyTree(a);
    }
  }
  // In reverse, so that an input given twice gets its own state back.
  for (size_t j = inputs.size(); j-- > 0;) const_cast<mxArray*>(inputs[j])->input = wasInput[j];
  detail::CallScope scope = detail::endCall();
  r.leakedArrays = scope.leakedArrays;
  r.leakedAllocations = scope.leakedAllocations;
  r.misuse = std::move(scope.misuse);

  if (!r.failed) {
    // Looks at the nlhs requested slots, not at plhs.size(): for nlhs 0 the extra slot may stay
    // empty. This check comes before the one for misuse, so a call with both faults is reported as
    // unassignedOutputs and keeps its lines in r.misuse.
    for (int k = 0; k < nlhs; ++k) {
      if (r.outputs[k] == nullptr) {
        r.failed = true;
        r.identifier = "MATLAB:unassignedOutputs";
        r.message = "One or more output arguments not assigned during call to \"" + name_ + "\".";
        break;
      }
    }
  }
  if (!r.failed && !r.misuse.empty()) {
    r.failed = true;
    r.identifier = "mexhost:misuse";
    for (const std::string& line : r.misuse) r.message += (r.message.empty() ? "" : "\n") + line;
  }
  if (r.failed) r.outputs.clear();
  return r;
}

ClearResult MexFile::clear() {
  ClearResult r;
  if (handle_ == nullptr) {
    r.error = path_ + " is not loaded";
    return r;
  }
  int rc = 0;
  std::string closeError;
  // A registration while the file goes away would never run.
  detail::ExitFunction ignoredExit = nullptr;
  const ExitSlotScope slot(&ignoredExit);
  auto runExitFunction = [this] {
    detail::ExitFunction exit = exitFunction_;
    // Emptied before the call, so the handler runs at most once even if the catch path below comes
    // here again.
    exitFunction_ = nullptr;
    if (exit == nullptr) return;
    try {
      exit();
    } catch (...) {
      // MATLAB reports nothing of a failing exit handler; the clear goes on.
    }
  };
  try {
    OutputCapture capture;
    (void)detail::takeWindow();
    // The handler's code lives in the library, so it must run before the close.
    runExitFunction();
    rc = closeLibrary(handle_, &closeError);
    Captured text = capture.finish();
    if (detail::strictMode()) text = Captured{detail::takeWindow(), std::string()};
    r.out = std::move(text.out);
    r.err = std::move(text.err);
  } catch (const std::system_error&) {
    // Without a capture the file is still cleared; its output then goes to the host's own streams.
    runExitFunction();
    rc = closeLibrary(handle_, &closeError);
  }
  // Done even when the close failed, so a later clear or call is refused instead of using the old
  // handle.
  handle_ = nullptr;
  function_ = nullptr;
  detail::resetTrapFlag();
  if (rc != 0) {
    r.error = "dlclose: " + closeError;
    return r;
  }
  // A return of 0 from dlclose does not prove that the file is gone, so it is looked up again;
  // r.out keeps its text either way.
  if (void* still = loadedLibrary(path_)) {
    std::string ignored;
    (void)closeLibrary(still, &ignored);
    r.error = path_ +
              " is still loaded after dlclose: its static destructors did not run (a "
              "STB_GNU_UNIQUE symbol or a NODELETE flag keeps it)";
    return r;
  }
  r.unloaded = true;
  return r;
}

}  // namespace mexhost
