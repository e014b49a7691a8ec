// What a test's process writes to file descriptors 1 and 2 (stdio, iostreams
// and direct writes alike), captured while alive. Plain C++ and POSIX, no
// GoogleTest, no VELM. The stand-in host's own mexhost::OutputCapture does
// the same for what a loaded MEX file prints (the loader uses it); the tests
// use this one.
#ifndef NUBREL_TESTING_OUTPUT_CAPTURE_H
#define NUBREL_TESTING_OUTPUT_CAPTURE_H

#include <string>

namespace nubrel_testing {

struct CapturedOutput {
  std::string out;  // what reached file descriptor 1
  std::string err;  // what reached file descriptor 2
};

// Flushes the standard streams and points descriptors 1 and 2 at temporary
// files until finish() or the destructor. Not thread-safe; nests.
class DescriptorCapture {
 public:
  DescriptorCapture();
  ~DescriptorCapture();  // finishes, dropping the text
  DescriptorCapture(const DescriptorCapture&) = delete;
  DescriptorCapture& operator=(const DescriptorCapture&) = delete;

  // Restores descriptors 1 and 2 and returns the text; later calls return
  // nothing.
  CapturedOutput finish();

 private:
  void restore();
  int saved_[2] = {-1, -1};
  int sink_[2] = {-1, -1};
};

}  // namespace nubrel_testing

#endif  // NUBREL_TESTING_OUTPUT_CAPTURE_H
