#include "reliability/mex_session.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace nubrel_reliability {

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nubrel-" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::vector<std::string> TempDir::entries() const { return listDirectory(path_); }

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

void removeTree(const std::string& path) {
  struct stat s;
  if (::lstat(path.c_str(), &s) != 0) return;
  if (S_ISDIR(s.st_mode)) {
    // A directory made read-only by a test must become writable again first.
    (void)::chmod(path.c_str(), 0700);
    if (DIR* d = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
      }
      ::closedir(d);
      for (const std::string& n : names) removeTree(path + "/" + n);
    }
    (void)::rmdir(path.c_str());
  } else {
    (void)::unlink(path.c_str());
  }
}

std::string readFileBytes(const std::string& path, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

bool isStreamFailure(const mexhost::CallResult& r) {
  // The stream library's failure, or the exception of a stream buffer that
  // the iostream passed on once it had set its bad flag (its exception mask
  // asks for that), reported by the gateway's handler.
  return r.failed && r.identifier == "MATLAB:unexpectedCPPexception" &&
         r.err.find("error: nubrel_store: exception: '") != std::string::npos;
}

bool isRefusal(const mexhost::CallResult& r) {
  return r.failed && r.message.rfind(kInitMessage, 0) == 0;
}

std::string leftovers(const mexhost::CallResult& r) {
  std::string text;
  if (r.leakedArrays) text += std::to_string(r.leakedArrays) + " arrays left behind; ";
  if (r.leakedAllocations) text += std::to_string(r.leakedAllocations) + " allocations left behind; ";
  for (const std::string& m : r.misuse) text += "misuse: " + m + "; ";
  return text;
}

StackSession::StackSession(const std::string& path) { mex_ = mexhost::MexFile::load(path, &error_); }

mexhost::CallResult StackSession::call(double mode, const mxArray* v, int nlhs) {
  mexhost::ArrayPtr m(mxCreateDoubleScalar(mode));
  std::vector<const mxArray*> inputs{m.get()};
  if (v) inputs.push_back(v);
  return mex_->call(nlhs, inputs);
}

mexhost::CallResult StackSession::query(const char* what) {
  mexhost::ArrayPtr q(mxCreateString(what));
  return mex_->call(1, {q.get()});
}

double StackSession::scalar(double mode) {
  const mexhost::CallResult r = call(mode);
  return r.failed || r.output(0) == nullptr ? std::nan("") : mxGetScalar(r.output(0));
}

mexhost::ClearResult StackSession::clear() {
  mexhost::ClearResult c = mex_->clear();
  mex_.reset();
  return c;
}

}  // namespace nubrel_reliability
