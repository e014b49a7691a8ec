// Writes the seed corpus of the stack fuzzer into the directory given as the
// only argument: the bytes of a stack holding one value of each class, one
// stack holding all of them, and stacks of random values.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>

#include "testing/gateway_test_support.h"
#include "reliability/random_values.h"

namespace {

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string fileNameOf(const std::string& kind) {
  std::string name;
  for (char c : kind) name += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  nubrel_testing::registerValueClasses();
  int written = 0;
  bool ok = true;
  nubrel_testing::StringGateway all;
  for (const nubrel_testing::ValuePair& v : nubrel_testing::RandomValues::oneOfEach()) {
    nubrel_testing::StringGateway one;
    if (one.push(v.pushed.get()).failed || all.push(v.pushed.get()).failed) {
      std::fprintf(stderr, "push of %s failed\n", v.kind.c_str());
      return 1;
    }
    ok &= writeFile(dir + "/class-" + fileNameOf(v.kind), one.file.bytes());
    ++written;
  }
  ok &= writeFile(dir + "/every-class", all.file.bytes());
  ++written;
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    nubrel_testing::RandomValues values(seed);
    nubrel_testing::StringGateway stack;
    for (int i = 0; i < 4; ++i) {
      nubrel_testing::ValuePair v = values.next();
      if (stack.push(v.pushed.get()).failed) return 1;
    }
    ok &= writeFile(dir + "/random-" + std::to_string(seed), stack.file.bytes());
    ++written;
  }
  if (!ok) {
    std::fprintf(stderr, "cannot write the seeds into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%d seeds in %s\n", written, dir.c_str());
  return 0;
}
