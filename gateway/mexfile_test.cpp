// The MEX file as the host uses it: loaded with an environment, called,
// cleared. Each test loads nubrel_store.mexa64 afresh.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/direct_io.h"
#include "testing/ScopedEnv.h"
#include "velm/asyncio/AsyncIOFactory.h"
#include "mexhost.h"
#include "testing/files.h"
#include "testing/sanitizers.h"

namespace {

using mexhost::ArrayPtr;
using mexhost::CallResult;
using mexhost::MexFile;
using nubrel_testing::ScopedEnv;
using nubrel_testing::TempDir;
using Setting = ScopedEnv::Setting;

// The opening sentence of the refusal. The tests look for it with rfind(kInitMessage, 0) == 0,
// which tries position 0 alone and so means "starts with"; what follows the sentence is free to
// differ.
const std::string kInitMessage = "The stack failed to initialize properly and cannot be used.";

// True for an entry of any kind, directories included; any failure of stat, not just a missing
// entry, gives false.
bool exists(const std::string& path) {
  struct stat s;
  return ::stat(path.c_str(), &s) == 0;
}

// Rebuilds the default file name from the directory, the host name and the process id, and must
// stay in step with the name the MEX file makes. The process id is read at the call, so inside a
// forked child it gives the child's name.
std::string generatedName(const std::string& dir) {
  char host[65] = {};
  gethostname(host, sizeof host);
  // gethostname may leave a name that was cut short without a terminator, so the last byte is set
  // to zero.
  host[64] = '\0';
  return dir + "/nubrel-stack-tpx-" + host + "-" + std::to_string(getpid()) + ".nbk";
}

// Fails unless `lines` appear in `text` in this order (others may lie
// between them).
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines) {
  // The search for each line starts behind the match before it. In "a\nb\n" the list {"b\n",
  // "a\n"} fails: the first is found at 2, and the second is then looked for from 4. A line listed
  // twice must therefore occur twice, and an empty list succeeds.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t found = text.find(line, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in this order) \"" << line << "\" in:\n" << text;
    }
    at = found + line.size();
  }
  return ::testing::AssertionSuccess();
}

// Every variable the start-up reads: unset unless a test sets it. The
// stack lives in a private directory.
const char* const kVariables[] = {
    "NUBREL_STACK_VERBOSITY", "NUBREL_STACK_FILE", "NUBREL_STACK_DIR", "TMP",
    "NUBREL_AIO_NUM_THREADS", "AIO_THREADS", "NUBREL_STACK_NUM_BUFFERS", "NUBREL_STACK_BUFFER_SIZE",
    "NUBREL_ASYNC_IO_TYPE", "NUBREL_STACK_PREFETCH", "VELM_ODIRECT", "VELM_BUFFER_CACHING",
    "VELM_USE_AIO_INIT", "AIO_NUM", "AIO_IDLE_TIME", "VELM_VERIFY",
};

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    mexhost::resetRegistry();
    // Makes the class Point known to the host, which the objects from ValueMaker need to be
    // converted at push and rebuilt at pop.
    mexhost::registerObjectClass("Point", "nubrel_cname");
  }
  void TearDown() override {
    // Reached with a loaded file when a test stopped at a failed assertion; clear() below leaves
    // the pointer null, so a finished test is not cleared twice. The registry is reset last
    // because the MEX file may run code while it is cleared.
    if (mex) (void)mex->clear();
    mex.reset();
    mexhost::resetRegistry();
  }

  // Loads the MEX file with `settings` over a small, quiet configuration.
  bool load(const std::vector<Setting>& settings) {
    // The new, still empty environment replaces the old one before any variable is set, so
    // whatever the old one does on its destruction cannot undo the settings below.
    env = std::make_unique<ScopedEnv>();
    // Three layers in this order: everything unset, then the small configuration, then the test's
    // settings. The last one set wins, so a test can override a base value or remove it again with
    // nullopt.
    for (const char* name : kVariables) env->set(name, std::nullopt);
    env->set("NUBREL_STACK_DIR", dir.path());
    env->set("NUBREL_STACK_VERBOSITY", "0");
    env->set("NUBREL_STACK_BUFFER_SIZE", "65536");
    env->set("NUBREL_STACK_NUM_BUFFERS", "2");
    for (const Setting& s : settings) env->set(s.first, s.second);
    std::string error;
    // The stack is built while the file loads, so the environment has to be complete by now.
    // Output printed during the load is kept in loadOutput().
    mex = MexFile::load(NUBREL_STORE_MEX, &error);
    EXPECT_NE(mex, nullptr) << error;
    return mex != nullptr;
  }
  // Needs a loaded file. Afterwards mex is null, so call() and references into loadOutput() are no
  // longer valid until the next load; what a test still needs from them has to be copied first.
  mexhost::ClearResult clear() {
    mexhost::ClearResult r = mex->clear();
    EXPECT_TRUE(r.unloaded) << r.error;
    mex.reset();
    return r;
  }

  CallResult call(double mode) {
    ArrayPtr m(mexhost::makeScalar(mode));
    return mex->call(1, {m.get()});
  }
  // The caller keeps ownership of the pushed value; only the mode array belongs to this call.
  CallResult call(double mode, const mxArray* v) {
    ArrayPtr m(mexhost::makeScalar(mode));
    return mex->call(1, {m.get(), v});
  }
  double scalar(double mode) {
    CallResult r = call(mode);
    EXPECT_FALSE(r.failed) << "mode " << mode << ": " << r.message;
    // A failed call is recorded as a test failure and gives -1, so that the test can go on without
    // reading a missing output.
    return r.failed ? -1 : mxGetScalar(r.output());
  }

  // Members are destroyed in reverse order: the MEX file first, then the environment, and last the
  // directory that holds the stack's files.
  TempDir dir;
  std::unique_ptr<ScopedEnv> env;
  std::unique_ptr<MexFile> mex;
};

// ---------------------------------------------------------------------------
// Random values of every kind, deterministic for a seed.

class ValueMaker {
 public:
  // The generator is seeded once and shared by all the makers below, so the value a call returns
  // depends on the calls made before it.
  explicit ValueMaker(unsigned seed) : rng_(seed) {}

  // Returns an array the caller owns. At depths 0 and 1 the choice is among 13 kinds, at depth 2
  // among the first 10, which contain no cells or structs, so nesting ends there. The containers
  // must therefore stay the last cases. Case 10 and the default both make cells, so cells are
  // twice as likely as structs.
  mxArray* any(int depth = 0) {
    switch (pick(depth < 2 ? 13 : 10)) {
      case 0: return numeric<double>(mxDOUBLE_CLASS);
      case 1: return numeric<float>(mxSINGLE_CLASS);
      case 2: return integers();
      case 3: return logical();
      case 4: return text();
      case 5: return sparse();
      case 6: return mexhost::makeSparseLogical(3, 4, {{0, 0}, {2, 3}});
      case 7: return mexhost::makeFunctionHandle("@(x) x + " + std::to_string(pick(100)));
      case 8: return big();
      case 9: return mexhost::makeObject("Point", mexhost::makeStruct({{"x", mexhost::makeScalar(pick(9))}}));
      case 10: return cell(depth);
      case 11: return strct(depth);
      default: return cell(depth);
    }
  }

 private:
  // The distribution includes both ends, hence n - 1; pick(3) gives 0, 1 or 2, and n has to be at
  // least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  mexhost::Dims dims2() {
    // Empty shapes with and without a non-zero side and one with three dimensions are included
    // because their sizes must survive a push and pop too. The number passed to pick below is the
    // length of this table.
    static const mexhost::Dims shapes[] = {{1, 1}, {0, 0}, {1, 5}, {3, 1}, {2, 3}, {0, 4}, {2, 2, 2}};
    return shapes[pick(7)];
  }
  static std::size_t count(const mexhost::Dims& d) {
    // The product of the sizes: {2, 2, 2} gives 8 and {0, 4} gives 0, so the makers fill vectors
    // of length zero for empty shapes.
    std::size_t n = 1;
    for (mwSize x : d) n *= x;
    return n;
  }
  mxArray* logical() {
    const mexhost::Dims d = dims2();
    std::vector<bool> bits(count(d));
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = pick(2) == 1;
    return mexhost::makeLogical(bits, d);
  }
  // The element type alone decides the class of the result; the class id argument is unnamed and
  // unused.
  template <typename T>
  mxArray* numeric(mxClassID) {
    const mexhost::Dims d = dims2();
    std::vector<T> re(count(d)), im;
    // Sevenths mostly have no exact binary form, so a value that lost precision on its way through
    // the stack would no longer compare identical.
    for (T& v : re) v = static_cast<T>(pick(1000)) / T(7);
    // About one array in three is complex, with the negated real part as imaginary part, which
    // turns a zero into a negative zero. An im left empty makes a real array.
    if (pick(3) == 0) {
      im = re;
      for (T& v : im) v = -v;
    }
    return mexhost::makeNumeric<T>(re, d, im);
  }
  mxArray* integers() {
    const mexhost::Dims d = dims2();
    // Eight bytes for each element, the size of the widest class in the table, so the buffer is
    // long enough whichever class is picked; a narrower class uses the front part.
    std::vector<std::uint8_t> bytes(count(d) * 8);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(pick(256));
    static const mxClassID ids[] = {mxINT8_CLASS, mxUINT8_CLASS, mxINT16_CLASS, mxUINT16_CLASS,
                                    mxINT32_CLASS, mxUINT32_CLASS, mxINT64_CLASS, mxUINT64_CLASS};
    // The same bytes serve as real and imaginary part in about half of the arrays.
    return mexhost::makeNumericBytes(ids[pick(8)], d, bytes.data(), pick(2) ? bytes.data() : nullptr);
  }
  mxArray* text() {
    // Lengths run from 0 to 39, so the empty text occurs as well.
    std::string t(static_cast<std::size_t>(pick(40)), 'a');
    for (char& c : t) c = static_cast<char>('a' + pick(26));
    return mexhost::makeChar(t);
  }
  mxArray* sparse() {
    std::vector<mexhost::SparseEntry> entries;
    // Entries go to rows 0 to 4 and, by k % 3, to columns 0, 1, 2, 0, 1, so the last row stays
    // empty. Real parts run from 0.5 to 4.5.
    for (int k = 0; k < 5; ++k) entries.push_back({static_cast<mwIndex>(k), static_cast<mwIndex>(k % 3), k + 0.5, -k * 1.0});
    // The final argument lies between 5 and 8, never below the five entries; larger values leave
    // room beyond what is used.
    return mexhost::makeSparse(6, 3, entries, pick(2) == 1, static_cast<mwSize>(5 + pick(4)));
  }
  // Several blocks of the small configurations in one record.
  mxArray* big() {
    // 2000 to 4999 doubles make 16000 to 39992 bytes of data, which is at least 31 blocks of 512
    // bytes. The values are whole numbers below 2^20.
    std::vector<double> v(static_cast<std::size_t>(2000 + pick(3000)));
    for (double& x : v) x = pick(1 << 20);
    return mexhost::makeDouble(v, {1, v.size()});
  }
  mxArray* cell(int depth) {
    const mexhost::Dims d = pick(2) ? mexhost::Dims{1, 3} : mexhost::Dims{2, 1};
    std::vector<mxArray*> e;
    // About one element in four is a null pointer, which stands for a cell that was never filled.
    // The others are made one level deeper, which is what bounds the recursion.
    for (std::size_t i = 0; i < count(d); ++i) e.push_back(pick(4) == 0 ? nullptr : any(depth + 1));
    return mexhost::makeCell(d, e);
  }
  mxArray* strct(int depth) {
    const mexhost::Dims d = pick(3) ? mexhost::Dims{1, 1} : mexhost::Dims{1, 2};
    std::vector<mxArray*> values;
    // One value for each of the two fields of each element: a 1x1 struct needs two, a 1x2 struct
    // four.
    for (std::size_t i = 0; i < count(d) * 2; ++i) values.push_back(any(depth + 1));
    return mexhost::makeStruct(d, {"first", "second"}, values);
  }

  std::mt19937 rng_;
};

// ---------------------------------------------------------------------------

struct StreamCase {
  const char* type;
  int buffers;
  // Bytes in one buffer. The MEX file is given the total, so the test multiplies by the number of
  // buffers.
  int blockSize;
};

std::string caseName(const ::testing::TestParamInfo<StreamCase>& info) {
  // Gives names such as MB_AIO_8x512. GoogleTest needs them unique and made of letters, digits and
  // underscores, which holds while no two cases share type, buffers and block size.
  return std::string(info.param.type) + "_" + std::to_string(info.param.buffers) + "x" +
         std::to_string(info.param.blockSize);
}

class EveryStream : public Store, public ::testing::WithParamInterface<StreamCase> {};

// Pushes and pops random values and keeps the same values in a vector as the model of a correct
// stack. After each step the count must agree with it, and each pop must give back an identical
// array and the position from before its push.
TEST_P(EveryStream, LongRandomSequencesMatchAReferenceStack) {
  const StreamCase& c = GetParam();
  if (std::string(c.type) == "MB_LIBAIO") {
    if (!VELM::asyncIOTypeAvailable(VELM::AsyncIO_LIBAIO)) GTEST_SKIP() << "built without libaio";
    // libaio is run with direct I/O, which some file systems refuse; the probe has to look in the
    // directory the stack file will use.
    if (!nubrel_testing::directIoWorksIn(dir.path())) {
      GTEST_SKIP() << "the file system of " << dir.path() << " refuses O_DIRECT";
    }
  }
  // For three buffers of 8192 bytes the total passed is 24576, which the MEX file divides again
  // among its buffers.
  ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", c.type},
                    {"NUBREL_STACK_NUM_BUFFERS", std::to_string(c.buffers)},
                    {"NUBREL_STACK_BUFFER_SIZE", std::to_string(c.buffers * c.blockSize)}}));
  // Asks for the count first, so that a stack that could not be built ends the test here with its
  // message.
  ASSERT_FALSE(call(3).failed) << call(3).message;

  // Each case gets its own seed and so its own values: MB_AIO with 8 buffers of 512 gives 8 * 7919
  // + 512 + 6 = 63870.
  ValueMaker make(static_cast<unsigned>(c.buffers * 7919 + c.blockSize + std::strlen(c.type)));
  std::minstd_rand coin(42);
  std::vector<ArrayPtr> reference;
  std::vector<double> positions;  // before each stored value's push
  double peak = 0;
  for (int step = 0; step < 400; ++step) {
    // Three steps in five push, so the stack grows by about one value in five steps, some 80 over
    // the run. An empty model forces a push, which keeps pops away from the empty stack, where
    // they would fail and block it.
    const bool push = reference.empty() || coin() % 5 < 3;
    if (push) {
      // Read before the push, as this is where the pop of the same value has to bring the position
      // back to.
      positions.push_back(scalar(4));
      reference.emplace_back(make.any());
      const CallResult r = call(1, reference.back().get());
      ASSERT_FALSE(r.failed) << "step " << step << ": " << r.message;
      // Push answers 0 instead of the new count when the value itself has a class id beyond
      // mxFUNCTION_CLASS, as the Point objects do. A Point inside a cell does not change the
      // answer, and the count checked further down grows in both cases.
      const bool converted = mxGetClassID(reference.back().get()) > mxFUNCTION_CLASS;
      EXPECT_EQ(mxGetScalar(r.output()), converted ? 0.0 : static_cast<double>(reference.size()));
    } else {
      const CallResult r = call(0);
      ASSERT_FALSE(r.failed) << "step " << step << ": " << r.message << r.err;
      std::string why;
      ASSERT_TRUE(mexhost::isIdentical(r.output(), reference.back().get(), &why))
          << "step " << step << ": " << why;
      EXPECT_EQ(r.leakedArrays, 0u);
      ASSERT_EQ(scalar(4), positions.back()) << "step " << step;
      reference.pop_back();
      positions.pop_back();
    }
    ASSERT_EQ(scalar(3), static_cast<double>(reference.size())) << "step " << step;
    peak = std::max(peak, scalar(4));
  }
  // Without this the test could pass with the data still in the buffers; at 8192 bytes a block the
  // stack must have reached beyond 163840 bytes.
  EXPECT_GT(peak, 20.0 * c.blockSize) << "the stack should span many blocks";
  EXPECT_EQ(scalar(5), 0);
  // Empties the stack after the flush, so values are read back that have been written out and not
  // only recent ones.
  while (!reference.empty()) {
    const CallResult r = call(0);
    ASSERT_FALSE(r.failed) << r.message;
    ASSERT_TRUE(mexhost::isIdentical(r.output(), reference.back().get()));
    reference.pop_back();
  }
  EXPECT_EQ(scalar(4), 0);
  // Mode 2 gives the count from before the reset, which is 0 here because the stack is already
  // empty.
  EXPECT_EQ(scalar(2), 0);
  clear();
  EXPECT_TRUE(dir.entries().empty()) << "files left behind after clear";
}

// The mix goes from one block to many small ones, so that both waiting for the single buffer and
// cycling through several are covered. The MB_LIBAIO cases keep to multiples of 4096 because
// direct I/O needs aligned transfer sizes.
const StreamCase kStreamCases[] = {
    StreamCase{"stringstream", 1, 4096}, StreamCase{"fstream", 1, 4096},
    StreamCase{"CFile", 1, 4096},        StreamCase{"SBB_Files", 1, 4096},
    StreamCase{"MB_SyncIO", 1, 4096},    StreamCase{"MB_SyncIO", 3, 1024},
    StreamCase{"MB_OSHints", 2, 4096},   StreamCase{"MB_OSHints", 8, 512},
    StreamCase{"MB_AIO", 1, 4096},       StreamCase{"MB_AIO", 2, 2048},
    StreamCase{"MB_AIO", 8, 512},
    StreamCase{"MB_LIBAIO", 1, 4096},    StreamCase{"MB_LIBAIO", 3, 8192},
#ifdef VELM_WITH_MPI
    StreamCase{"MB_MPIO", 2, 2048},      StreamCase{"MB_MPIO", 8, 512},
#endif
};

INSTANTIATE_TEST_SUITE_P(Types, EveryStream, ::testing::ValuesIn(kStreamCases), caseName);

TEST_F(Store, TheNullStreamKeepsPositionsAndCountsButNoValues) {
  ValueMaker make(7);
  std::vector<ArrayPtr> values;
  // Made once and pushed in both passes: the positions can be compared between the streams only if
  // the values are the same.
  for (int i = 0; i < 20; ++i) values.emplace_back(make.any());
  std::vector<double> positions[2];
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", pass == 0 ? "nullstream" : "stringstream"}}));
    for (const ArrayPtr& v : values) {
      ASSERT_FALSE(call(1, v.get()).failed);
      positions[pass].push_back(scalar(4));
    }
    EXPECT_EQ(scalar(3), 20);
    if (pass == 0) {
      // The null stream kept nothing, so the pop reads zeros and stops at the check of the type
      // id. That failure ends the usable life of this stack, which is why the pop comes after the
      // count.
      const CallResult r = call(0);
      EXPECT_TRUE(r.failed);
      EXPECT_EQ(r.message, "failed to find magic cookie in type id: 0 magic field: 0\n");
    }
    clear();
  }
  // A string stream serves as the reference: what the null stream counts must match the bytes a
  // real stream takes for the same pushes.
  EXPECT_EQ(positions[0], positions[1]);
}

TEST_F(Store, TheFileExistsFromLoadToClearAndTheNextLoadStartsEmpty) {
  // The pid and the directory do not change between the rounds, so both loads use the same file
  // name, and leftovers of the first would be met by the second.
  const std::string name = generatedName(dir.path());
  for (int load_ = 0; load_ < 2; ++load_) {
    ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "MB_AIO"}}));
    EXPECT_TRUE(exists(name)) << name;
    EXPECT_EQ(scalar(3), 0);
    // 400000 bytes of data against a total buffer of 65536, so the value has to pass through the
    // file.
    ArrayPtr v(mexhost::makeDouble(std::vector<double>(50000, 1.5), {1, 50000}));
    EXPECT_FALSE(call(1, v.get()).failed);
    EXPECT_FALSE(call(0).failed);
    const CallResult failed = call(0);  // empty now: the stream fails
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.identifier, "nubrel:mexfile");
    EXPECT_EQ(failed.err, "error: nubrel_store: exception: '" + failed.message + "', rethrowing\n");
    // After the stream failure each call is refused, even the plain count, until the file is
    // cleared and loaded again.
    EXPECT_EQ(call(3).message.rfind(kInitMessage, 0), 0u);
    // A refused stack still owns its file; the file goes at clear and not at the failure.
    EXPECT_TRUE(exists(name));
    clear();
    EXPECT_FALSE(exists(name));
    EXPECT_TRUE(dir.entries().empty());
  }
}

TEST_F(Store, TheBlockFilesOfOneFilePerBlockGoAtClear) {
  ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "SBB_Files"}, {"NUBREL_STACK_BUFFER_SIZE", "4096"}}));
  ArrayPtr v(mexhost::makeDouble(std::vector<double>(5000, 2.0), {1, 5000}));
  ASSERT_FALSE(call(1, v.get()).failed);
  // The 40000 bytes of data do not fit the 4096 bytes of buffer, so they spread over several block
  // files next to the lock file.
  EXPECT_GT(dir.entries().size(), 3u);
  // The name itself is never a file of this type: mode 6 gives what its
  // block files hold.
  ASSERT_FALSE(call(5).failed);
  // Asked after the flush, so that what is still buffered is on disk and the sum over the
  // directory can be compared exactly.
  const CallResult size = call(6);
  double bytes = 0;
  for (const std::string& entry : dir.entries()) {
    struct stat s;
    ASSERT_EQ(::stat(dir.file(entry).c_str(), &s), 0) << entry;
    bytes += static_cast<double>(s.st_size);  // the lock file is empty
  }
  EXPECT_GE(bytes, 40000);
  EXPECT_EQ(mxGetScalar(size.output()), bytes);
  // Looking for a file under the bare name would fail and print an error, so silence on both
  // streams is part of the result.
  EXPECT_EQ(size.out, "");
  EXPECT_EQ(size.err, "");
  clear();
  EXPECT_TRUE(dir.entries().empty());
}

// A relative NUBREL_STACK_FILE, then a change of folder (Octave's run does
// one) into a folder that holds the user's own files of the stack's names:
// the stack keeps its files in the load folder, mode 6 reports those, the
// clear removes them all, and the user's files stay as they were.
TEST_F(Store, ARelativeNameStaysInTheLoadFolderAfterAChangeOfFolder) {
  // The working directory belongs to the whole process, so it is remembered here and put back at
  // the end for the tests that follow.
  char here[4096] = {};
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  const std::string loadDir = dir.file("load"), other = dir.file("other");
  ASSERT_EQ(::mkdir(loadDir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // These are the names the stack would use for s.nbk: two block files, the lock file and the
  // single file. A stack that resolved its name again after the change of folder would overwrite
  // or delete them.
  const std::vector<std::string> mine = {"0_s.nbk", "1_s.nbk", "lock_s.nbk", "s.nbk"};
  for (const std::string& name : mine) std::ofstream(other + "/" + name) << "mine: " << name;
  for (const char* type : {"MB_AIO", "SBB_Files", "CFile"}) {
    SCOPED_TRACE(type);
    // The round before left the process in the other folder, and the relative name is resolved
    // against the folder current at load.
    ASSERT_EQ(::chdir(loadDir.c_str()), 0);
    ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", type}, {"NUBREL_STACK_FILE", "s.nbk"}}));
    ASSERT_EQ(::chdir(other.c_str()), 0);
    ArrayPtr v(mexhost::makeDouble(std::vector<double>(20000, 3.5), {1, 20000}));
    ASSERT_FALSE(call(1, v.get()).failed);
    ASSERT_FALSE(call(5).failed);
    const CallResult size = call(6);
    // 20000 doubles are 160000 bytes, and the record holds more than the bare data, so a full file
    // is strictly larger.
    EXPECT_GT(mxGetScalar(size.output()), 160000) << size.out;
    EXPECT_EQ(size.out, "");
    const CallResult back = call(0);
    ASSERT_FALSE(back.failed) << back.message;
    EXPECT_TRUE(mexhost::isEqual(v.get(), back.output()));
    const mexhost::ClearResult cleared = clear();
    // A file that could not be found for removal would be reported here, so the clear has to be
    // silent.
    EXPECT_EQ(cleared.out + cleared.err, "");
    EXPECT_TRUE(nubrel_testing::listDirectory(loadDir).empty());
    for (const std::string& name : mine) {
      EXPECT_EQ(nubrel_testing::readFile(other + "/" + name), "mine: " + name) << name;
    }
  }
  ASSERT_EQ(::chdir(here), 0);
}

// Another MEX file in the same process (a copy of this one under another
// name, with statics of its own) naming the same stack file is refused at
// its load and names the file; the first stack keeps its value and its file.
TEST_F(Store, ASecondMexFileOnTheSameStackFileIsRefusedAndTheFirstKeepsItsValue) {
  // The copy lives in a directory of its own, so that the check for an empty stack directory at
  // the end sees the stack's files alone.
  TempDir copies;
  const std::string copy = copies.file("nubrel_store_copy.mexa64");
  nubrel_testing::writeFile(copy, nubrel_testing::readFile(NUBREL_STORE_MEX));
  const std::string shared = dir.file("shared.nbk");
  for (const char* type : {"MB_AIO", "MB_SyncIO", "CFile", "fstream", "SBB_Files"}) {
    SCOPED_TRACE(type);
    ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", type}, {"NUBREL_STACK_FILE", shared}}));
    ArrayPtr v(mexhost::makeDouble(std::vector<double>(20000, 3.25), {1, 20000}));
    ASSERT_FALSE(call(1, v.get()).failed);
    std::string error;
    std::unique_ptr<MexFile> second = MexFile::load(copy, &error);
    ASSERT_NE(second, nullptr) << error;
    // With one file per block there is no single data file to lock, so the message names the lock
    // file; the other types lock the stack file itself.
    const std::string locked = std::string(type) == "SBB_Files" ? dir.file("lock_shared.nbk") : shared;
    // The standard error stream at load, or the command window of a strict
    // host at the first call, which shows the lines held at load.
    ArrayPtr three(mexhost::makeScalar(3));
    const CallResult refused = second->call(1, {three.get()});
    EXPECT_EQ(refused.message.rfind(kInitMessage, 0), 0u);
    const std::string shown = second->loadOutput().err + second->loadOutput().out + refused.out;
    EXPECT_NE(shown.find("error: file '" + locked + "' is in use by another stack\n"), std::string::npos) << shown;
    // The refused file is cleared while the first stack is still in use: its exit must not remove
    // or change the file it failed to get. The pop below then proves that the value survived.
    EXPECT_TRUE(second->clear().unloaded);
    second.reset();
    const CallResult back = call(0);
    ASSERT_FALSE(back.failed) << back.message;
    EXPECT_TRUE(mexhost::isIdentical(back.output(), v.get()));
    clear();
    EXPECT_TRUE(dir.entries().empty());
  }
}

// What no pop could give back is refused at push, through the real MEX
// file, also where the host's error call does not unwind (strict): the
// stack stays as it was and the value below comes back.
TEST_F(Store, ValuesThatCouldBlockTheStackAreRefusedAndTheValueBelowComesBack) {
  // This conversion returns a cell, although push needs a struct that names its rebuild function.
  // In the first case the object sits inside a cell, so the refusal has to come from deep within
  // the value.
  mexhost::registerStructConversion("GivesCell",
                                    [](const mxArray*) { return mexhost::makeCell({1, 1}, {mexhost::makeScalar(1)}); });
  const struct {
    const char* name;
    // A factory and not a finished array, so that each case builds its value when it runs and the
    // ArrayPtr in the loop frees it.
    std::function<mxArray*()> make;
    const char* message;
  } cases[] = {
      {"toStruct gives a cell",
       [] { return mexhost::makeCell({1, 2}, {mexhost::makeScalar(1), mexhost::makeObject("GivesCell")}); },
       "nubrel_store: error: the second argument 'v' has a type it cannot handle: toStruct of class GivesCell "
       "returned a 1x1 cell, not a struct whose field 'nubrel_cname' names the function that rebuilds it"},
      {"nubrel_cname holding a struct",
       [] { return mexhost::makeStruct({{"nubrel_cname", mexhost::makeStruct({{"a", mexhost::makeScalar(1)}})}}); },
       "nubrel_store: error: the second argument 'v' holds a struct whose field 'nubrel_cname' is a 1x1 struct, "
       "not a text naming the function that rebuilds it"},
  };
  ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "MB_SyncIO"}}));
  ArrayPtr below(mexhost::makeDouble({1, 2, 3}));
  ASSERT_FALSE(call(1, below.get()).failed);
  // Kept to show that a refused push leaves no part of a record behind: both count and position
  // must be as they were.
  const double top = scalar(4);
  for (const auto& c : cases) {
    ArrayPtr v(c.make());
    const CallResult r = call(1, v.get());
    EXPECT_TRUE(r.failed) << c.name;
    EXPECT_EQ(r.identifier, "nubrel:mexfile") << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // The refusal leaves in the middle of a conversion, so the arrays made up to that point have
    // to be released.
    EXPECT_EQ(r.leakedArrays, 0u) << c.name;
    EXPECT_EQ(scalar(3), 1) << c.name;
    EXPECT_EQ(scalar(4), top) << c.name;
  }
  const CallResult back = call(0);
  ASSERT_FALSE(back.failed) << back.message;
  EXPECT_EQ(back.out, "") << "no repair of an unfinished call";
  EXPECT_TRUE(mexhost::isIdentical(back.output(), below.get()));
}

TEST_F(Store, ModeSixReportsTheFileSize) {
  ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "fstream"}}));
  ArrayPtr v(mexhost::makeDouble(std::vector<double>(100, 3.0), {1, 100}));
  ASSERT_FALSE(call(1, v.get()).failed);
  EXPECT_EQ(scalar(5), 0);
  // After one push and a flush nothing has been written beyond the current position, so the file
  // ends exactly there.
  EXPECT_EQ(scalar(6), scalar(4));
}

TEST_F(Store, TheDefaultConfigurationAnnouncesItselfInOrder) {
  // The default 1 GiB in 8 buffers: address space, no pages touched.
  ASSERT_TRUE(load({{"NUBREL_STACK_DIR", std::nullopt}, {"TMP", dir.path()},
                    {"NUBREL_STACK_VERBOSITY", std::nullopt}, {"NUBREL_STACK_BUFFER_SIZE", std::nullopt},
                    {"NUBREL_STACK_NUM_BUFFERS", std::nullopt}}));
  const std::string name = generatedName(dir.path());
  // Checks the order of the start-up lines, with others allowed between them. 1 GB over 8 buffers
  // gives the 128 MB in the last line.
  EXPECT_TRUE(inOrder(mex->loadOutput().err,
                      {"VELM::create: stream of type MB_AIO, buffer 1 GB\n", "open'ed file '" + name + "'",
                       "buffer caching", "AIOInit: threads 8 num 8 idle_time 10\n",
                       "Creating 8 buffers of size 128 MB\n"}));
  // Standard output is compared whole, unlike standard error above, so an additional line there
  // would fail the test.
  EXPECT_EQ(mex->loadOutput().out,
            "Setting prefetch amount to 5, in reverse direction\nCreating NubrelMexStack\n");
  ArrayPtr v(mexhost::makeScalar(1));
  const CallResult r = call(1, v.get());
  EXPECT_FALSE(r.failed);
  // The default verbosity announces load and clear but says nothing about single operations.
  EXPECT_EQ(r.out + r.err, "");
  const mexhost::ClearResult cleared = clear();
  EXPECT_EQ(cleared.out, "Destroying NubrelMexStack\n");
  EXPECT_TRUE(inOrder(cleared.err, {"close'd file with success\n"}));
  EXPECT_FALSE(exists(name));
}

// The lines of a text, each with its "\n".
std::vector<std::string> linesOf(const std::string& text) {
  // Cuts the text behind each newline. A last piece without one is kept as it is, so "a\nb" gives
  // "a\n" and "b", and an empty text gives no lines.
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

// Fails unless `window` holds exactly the lines of `out` and `err`, each
// stream's lines in their order.
::testing::AssertionResult sameLines(const std::string& window, const std::string& out, const std::string& err) {
  std::vector<std::string> shown = linesOf(window), expected = linesOf(out + err);
  // inOrder alone would accept extra lines, and the sorted comparison below alone would accept a
  // wrong order, so both are needed. How the lines of the two streams mix is left open.
  if (!inOrder(window, linesOf(out)) || !inOrder(window, linesOf(err))) {
    return ::testing::AssertionFailure() << "window:\n" << window << "\nstreams:\n" << out << "--\n" << err;
  }
  std::sort(shown.begin(), shown.end());
  std::sort(expected.begin(), expected.end());
  if (shown != expected) {
    return ::testing::AssertionFailure() << "window:\n" << window << "\nstreams:\n" << out << "--\n" << err;
  }
  return ::testing::AssertionSuccess();
}

// In a host with a command window (the strict stand-in, as MATLAB) every
// line of the load, of the calls and of the clear, from standard output and
// standard error alike, reaches it through mexPrintf with its text, and
// nothing reaches the streams; the kind host keeps the streams. The window
// takes lines only inside a call: those of the load come with the first
// call, those of the clear from the exit handler.
TEST_F(Store, EveryLineReachesTheCommandWindowOfAHostThatHasOne) {
  const struct {
    const char* name;
    std::vector<Setting> settings;
  } cases[] = {
      {"lifecycle lines", {{"NUBREL_STACK_VERBOSITY", "1"}, {"NUBREL_ASYNC_IO_TYPE", "MB_SyncIO"}}},
      {"a stack that cannot be built", {{"NUBREL_ASYNC_IO_TYPE", "no_such_type"}}},
  };
  // A conversion that gives nothing makes the push of such an object fail, which adds the lines of
  // a refused push to the comparison.
  mexhost::registerStructConversion("Opaque", [](const mxArray*) -> mxArray* { return nullptr; });
  struct Shown {
    std::string load, calls, clear;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shown streams[2], window;
    // The kind host runs first and supplies the expected text, the strict host supplies the
    // window; they are compared after both rounds, so both must use the same settings.
    for (bool strict : {false, true}) {
      // Covers load, calls and clear of one round, and ends before the next round begins.
      mexhost::ScopedStrictMode mode(strict);
      ASSERT_TRUE(load(c.settings));
      // A copy, because clear() destroys the MexFile that holds the original.
      const mexhost::Captured loaded = mex->loadOutput();
      ArrayPtr opaque(mexhost::makeObject("Opaque"));
      // The unknown mode runs first, and the texts are joined in the same order below. In a strict
      // host this first call also brings the lines held since the load.
      const CallResult unknown = call(7), refused = call(1, opaque.get());
      EXPECT_TRUE(unknown.failed && refused.failed);
      const mexhost::ClearResult cleared = clear();
      if (strict) {
        window = {loaded.out, unknown.out + refused.out, cleared.out};
        EXPECT_EQ(loaded.err + unknown.err + refused.err + cleared.err, "");
        EXPECT_EQ(unknown.hidden.out + unknown.hidden.err + refused.hidden.out + refused.hidden.err, "")
            << "nothing on the streams the desktop does not show";
      } else {
        streams[0] = {loaded.out, unknown.out + refused.out, cleared.out};
        streams[1] = {loaded.err, unknown.err + refused.err, cleared.err};
      }
    }
    // Guards against a comparison of nothing with nothing: the case has to print something at
    // load.
    EXPECT_FALSE(streams[0].load.empty() && streams[1].load.empty());
    EXPECT_EQ(window.load, "") << "nothing reaches the window outside a call";
    // The load's lines are expected in the window of the calls, so on the stream side load and
    // calls are put together first.
    EXPECT_TRUE(sameLines(window.calls, streams[0].load + streams[0].calls, streams[1].load + streams[1].calls))
        << "load and calls";
    EXPECT_TRUE(sameLines(window.clear, streams[0].clear, streams[1].clear)) << "clear";
  }
}

TEST_F(Store, VerbosityChoosesTheLines) {
  const std::vector<std::string> lifecycle = {"VELM::create: stream of type MB_SyncIO, buffer 64 kB\n",
                                              "Creating 2 buffers of size 32 kB\n"};
  // Shared by the cases that speak at load; the prefetch of 2 belongs to the two buffers of the
  // small configuration.
  const std::string stackLines = "Setting prefetch amount to 2, in reverse direction\nCreating NubrelMexStack\n";
  const struct {
    // Anything at or below zero is silent. A text that is no number gives an error line and then
    // behaves like level 1, the default.
    const char* level;
    std::string out;  // at load
    bool lifecycleLines;
  } cases[] = {
      {"0", "", false},
      {"-4", "", false},
      {"1", stackLines, true},
      {"2", "verbose: 2\n" + stackLines, true},
      {"3", "verbose: 3\n" + stackLines + "setting exception bits: 5\n", true},
      {"x1", "error: parameter string \"NUBREL_STACK_VERBOSITY\" not a valid double: \"x1\", using default "
             "value 1\n" + stackLines, true},
  };
  // Filled by the case of level 1 and read by those of 2 and 3, so level 1 must stay ahead of them
  // in the table.
  std::size_t traceAtOne = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "MB_SyncIO"}, {"NUBREL_STACK_VERBOSITY", c.level}}));
    // A reference into the loaded file, valid until clear() at the end of the round.
    const std::string& err = mex->loadOutput().err;
    EXPECT_EQ(mex->loadOutput().out, c.out) << "level " << c.level;
    if (c.lifecycleLines) {
      EXPECT_TRUE(inOrder(err, lifecycle)) << "level " << c.level;
    } else {
      EXPECT_EQ(err, "") << "level " << c.level;
    }
    // 160000 bytes are more than the 65536 bytes of buffer, so the push and the pop cause
    // transfers that the higher levels can report.
    ArrayPtr v(mexhost::makeDouble(std::vector<double>(20000, 1.0), {1, 20000}));
    const CallResult pushed = call(1, v.get());
    const CallResult popped = call(0);
    EXPECT_FALSE(pushed.failed || popped.failed) << "level " << c.level;
    const std::size_t trace = pushed.err.size() + popped.err.size();
    if (std::string(c.level) == "1") traceAtOne = trace;
    if (std::string(c.level) == "2" || std::string(c.level) == "3") {
      EXPECT_GT(trace, traceAtOne) << "level " << c.level << " traces each operation";
    }
    const mexhost::ClearResult cleared = clear();
    EXPECT_EQ(cleared.out, c.lifecycleLines ? "Destroying NubrelMexStack\n" : "") << "level " << c.level;
  }
}

// One environment and the lines it must produce. The settings are laid over those of the test,
// which in turn lie over those of load(). An empty list of lines expects nothing in particular of
// that stream.
struct EnvCase {
  const char* name;
  std::vector<Setting> settings;
  std::vector<std::string> out;  // in this order on standard output at load
  std::vector<std::string> err;  // in this order on standard error at load
};

// Takes each variable through a valid value, its absence and, for several, a bad value. A bad
// value must give an error line that names the fallback and still leave a working stack, which the
// push at the end of each round confirms.
TEST_F(Store, EachVariableHasItsEffectDefaultAndErrorLine) {
  // Where prefetch is not set, the expected amounts follow half the buffer count, rounded down,
  // plus one: 2 buffers give 2, 5 give 3, 6 give 4 and 8 give 5.
  const auto prefetch = [](int n) {
    return "Setting prefetch amount to " + std::to_string(n) + ", in reverse direction\n";
  };
  // Stops before the size, so that one helper serves cases whose buffer size does not matter.
  const auto buffers = [](int n) { return "Creating " + std::to_string(n) + " buffers of size "; };
  const std::nullopt_t unset = std::nullopt;
  // The buffer count falls back step by step. With AIO_THREADS at 5 and NUBREL_STACK_NUM_BUFFERS
  // at the invalid 0, the error line names 5 as the default, not 8, and five buffers are made.
  const std::vector<EnvCase> cases = {
      {"AIO_THREADS alone", {{"NUBREL_STACK_NUM_BUFFERS", unset}, {"AIO_THREADS", "4"}}, {prefetch(3)}, {buffers(4)}},
      {"NUBREL_STACK_NUM_BUFFERS over AIO_THREADS",
       {{"AIO_THREADS", "4"}, {"NUBREL_STACK_NUM_BUFFERS", "6"}}, {prefetch(4)}, {buffers(6)}},
      {"NUBREL_AIO_NUM_THREADS alone", {{"NUBREL_STACK_NUM_BUFFERS", unset}, {"NUBREL_AIO_NUM_THREADS", "3"}},
       {prefetch(2)}, {buffers(3)}},
      {"no buffer count", {{"NUBREL_STACK_NUM_BUFFERS", unset}}, {prefetch(5)}, {buffers(8)}},
      {"buffer count out of range",
       {{"AIO_THREADS", "5"}, {"NUBREL_STACK_NUM_BUFFERS", "0"}},
       {"error: parameter value \"NUBREL_STACK_NUM_BUFFERS\" out of range: 0(\"0\"), using default value 5\n",
        prefetch(3)},
       {buffers(5)}},
      {"buffer count not a number", {{"NUBREL_STACK_NUM_BUFFERS", unset}, {"NUBREL_AIO_NUM_THREADS", "3x"}},
       {"error: parameter string \"NUBREL_AIO_NUM_THREADS\" not a valid double: \"3x\", using default value 8\n",
        prefetch(5)},
       {buffers(8)}},
      {"empty buffer count is unset", {{"NUBREL_STACK_NUM_BUFFERS", ""}}, {prefetch(5)}, {buffers(8)}},
      {"buffer size", {{"NUBREL_STACK_BUFFER_SIZE", "1048576"}}, {prefetch(2)},
       {"buffer 1 MB\n", "Creating 2 buffers of size 512 kB\n"}},
      {"buffer size out of range", {{"NUBREL_STACK_BUFFER_SIZE", "0.5"}},
       {"error: parameter value \"NUBREL_STACK_BUFFER_SIZE\" out of range: 0.5(\"0.5\"), using default value "
        "1.07374e+09\n"},
       {"buffer 1 GB\n", "Creating 2 buffers of size 512 MB\n"}},
      {"prefetch", {{"NUBREL_STACK_PREFETCH", "2"}, {"NUBREL_STACK_NUM_BUFFERS", "8"}}, {prefetch(2)}, {}},
      {"prefetch out of range", {{"NUBREL_STACK_PREFETCH", "0"}},
       {"error: parameter value \"NUBREL_STACK_PREFETCH\" out of range: 0(\"0\"), using default value 2\n",
        prefetch(2)},
       {}},
      {"type by name in any case", {{"NUBREL_ASYNC_IO_TYPE", "velm_mb_oshints"}}, {prefetch(2)},
       {"VELM::create: stream of type MB_OSHints, buffer 64 kB\n"}},
      {"a type without block buffer has no prefetch", {{"NUBREL_ASYNC_IO_TYPE", "CFile"}},
       {"Creating NubrelMexStack\n"}, {"VELM::create: stream of type CFile, buffer 64 kB\n"}},
      {"empty type name is the default", {{"NUBREL_ASYNC_IO_TYPE", ""}}, {prefetch(2)},
       {"VELM::create: stream of type MB_AIO, buffer 64 kB\n"}},
      {"the null stream by name warns, at every verbosity",
       {{"NUBREL_ASYNC_IO_TYPE", "nullstream"}, {"NUBREL_STACK_VERBOSITY", "0"}},
       {"warning: nubrel_store: the stream type nullstream discards every pushed value; no value can "
        "be popped back\n"},
       {}},
      {"huge verbosity", {{"NUBREL_STACK_VERBOSITY", "1e100"}}, {}, {}},
      {"a library variable's error line goes to standard error", {{"VELM_VERIFY", "x"}}, {prefetch(2)},
       {"error: parameter string \"VELM_VERIFY\" not a valid double: \"x\", using default value 1\n",
        "Creating 2 buffers of size "}},
      {"a type that does not use a library variable does not read it",
       {{"NUBREL_ASYNC_IO_TYPE", "CFile"}, {"VELM_ODIRECT", "x"}}, {"Creating NubrelMexStack\n"},
       {"VELM::create: stream of type CFile, buffer 64 kB\n"}},
  };
  for (const EnvCase& c : cases) {
    // Later settings win, so a case can replace the verbosity or the stream type given here by
    // listing it again.
    std::vector<Setting> settings = {{"NUBREL_STACK_VERBOSITY", "1"}, {"NUBREL_ASYNC_IO_TYPE", "MB_SyncIO"}};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    ASSERT_TRUE(load(settings)) << c.name;
    EXPECT_TRUE(inOrder(mex->loadOutput().out, c.out)) << c.name;
    EXPECT_TRUE(inOrder(mex->loadOutput().err, c.err)) << c.name;
    // The checks for lines that must not appear are chosen by words in the case name, so renaming
    // a case means changing the condition with it.
    if (std::string(c.name).find("no prefetch") != std::string::npos ||
        std::string(c.name).find("null stream") != std::string::npos) {
      EXPECT_EQ(mex->loadOutput().out.find("Setting prefetch"), std::string::npos) << c.name;
    }
    if (std::string(c.name).find("does not read") != std::string::npos) {
      EXPECT_EQ(mex->loadOutput().err.find("VELM_ODIRECT"), std::string::npos) << c.name;
    }
    if (std::string(c.name) == "huge verbosity") {
      // 1e100 is beyond any 64-bit integer and is cut back to the largest unsigned one, 2^64 - 1;
      // the line must be the first on standard output.
      EXPECT_EQ(mex->loadOutput().out.rfind("verbose: 18446744073709551615\n", 0), 0u) << c.name;
    }
    ArrayPtr v(mexhost::makeScalar(5));
    EXPECT_FALSE(call(1, v.get()).failed) << c.name;
    EXPECT_EQ(scalar(3), 1) << c.name;
    clear();
  }
}

// The full file name in NUBREL_STACK_FILE wins over the directory that load() sets, the directory
// gives a generated name, and TMP takes the directory's place when that is unset.
TEST_F(Store, TheNameFollowsFileDirectoryAndTmp) {
  const std::string custom = dir.path() + "/custom.nbk";
  const struct {
    std::vector<Setting> settings;
    std::string file;
  } cases[] = {
      {{{"NUBREL_STACK_FILE", custom}}, custom},
      {{}, generatedName(dir.path())},
      {{{"NUBREL_STACK_DIR", std::nullopt}, {"TMP", dir.path()}}, generatedName(dir.path())},
  };
  for (const auto& c : cases) {
    std::vector<Setting> settings = {{"NUBREL_ASYNC_IO_TYPE", "MB_SyncIO"}};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    ASSERT_TRUE(load(settings));
    EXPECT_TRUE(exists(c.file)) << c.file;
    // A single entry shows that no second file was made under one of the other names.
    EXPECT_EQ(dir.entries().size(), 1u);
    clear();
    EXPECT_FALSE(exists(c.file)) << c.file;
  }
}

// A failed construction does not fail the load: the file loads, prints why, and answers each call
// with the refusal. The fixture then loads again in the same process to show that nothing of the
// failure stays behind.
TEST_F(Store, AStackThatCannotBeBuiltLoadsAndRefusesEveryCall) {
  const struct {
    const char* name;
    std::vector<Setting> settings;
    // Left empty for the file stream, where no particular line on standard error is required.
    std::vector<std::string> err;
  } cases[] = {
      {"unknown type name", {{"NUBREL_ASYNC_IO_TYPE", "MB-AIO"}},
       {"error: unknown VelmStreamType constant named `MB-AIO'\n"}},
      {"unavailable type", {{"NUBREL_ASYNC_IO_TYPE", "WinFile"}},
       {"error: stream type WinFile is only available on Windows systems\n"}},
      {"missing directory, one file", {{"NUBREL_ASYNC_IO_TYPE", "MB_AIO"}, {"NUBREL_STACK_DIR", "/nonexistent/dir"}},
       {"error: "}},
      {"missing directory, stdio file", {{"NUBREL_ASYNC_IO_TYPE", "CFile"}, {"NUBREL_STACK_DIR", "/nonexistent/dir"}},
       {"error: "}},
      {"missing directory, file stream", {{"NUBREL_ASYNC_IO_TYPE", "fstream"}, {"NUBREL_STACK_DIR", "/nonexistent/dir"}},
       {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(load(c.settings)) << c.name;
    EXPECT_TRUE(inOrder(mex->loadOutput().err, c.err)) << c.name;
    EXPECT_TRUE(inOrder(mex->loadOutput().out, {"error: stack save stream is not good\n"})) << c.name;
    ArrayPtr v(mexhost::makeScalar(1));
    std::vector<CallResult> refused;
    refused.push_back(call(3));
    refused.push_back(call(1, v.get()));
    refused.push_back(call(0));
    // No inputs would be an argument error on a working stack; the refusal has to come before that
    // check.
    refused.push_back(mex->call(1, {}));
    for (const CallResult& r : refused) {
      EXPECT_TRUE(r.failed) << c.name;
      EXPECT_EQ(r.message.rfind(kInitMessage, 0), 0u) << c.name << ": " << r.message;
    }
    clear();
    // A good environment works again.
    ASSERT_TRUE(load({}));
    EXPECT_FALSE(call(1, v.get()).failed) << c.name;
    clear();
  }
}

TEST_F(Store, DirectIoRefusedByTheFileSystemRefusesTheStack) {
  // tmpfs refuses O_DIRECT; elsewhere this says nothing.
  const int fd = ::open("/dev/shm/nubrel-odirect-probe", O_CREAT | O_RDWR | O_DIRECT, 0600);
  if (fd >= 0) {
    ::close(fd);
    ::unlink("/dev/shm/nubrel-odirect-probe");
    GTEST_SKIP() << "/dev/shm accepts O_DIRECT here";
  }
  // open reports EINVAL where the file system has no direct I/O. errno still belongs to the open
  // above, so no other call may come between them. Any other error means the directory cannot
  // serve for this test.
  if (errno != EINVAL) GTEST_SKIP() << "no tmpfs at /dev/shm";
  ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "MB_SyncIO"}, {"VELM_ODIRECT", "1"},
                    {"NUBREL_STACK_DIR", "/dev/shm"}}));
  EXPECT_TRUE(inOrder(mex->loadOutput().out, {"error: stack save stream is not good\n"}));
  EXPECT_EQ(call(3).message.rfind(kInitMessage, 0), 0u);
  clear();
  // This stack was pointed outside the fixture's directory, so a file left behind has to be looked
  // for by its generated name.
  EXPECT_FALSE(exists(generatedName("/dev/shm")));
}

TEST_F(Store, ConfigurationsBeyondMemoryLoadAndRefuse) {
  if (nubrel_testing::kAddressSanitizer)
    GTEST_SKIP() << "the address sanitizer aborts on such allocations instead of failing them";
  // 1e15 bytes of buffers, a table of 1e12 buffers, and 1e30, which no 64-bit count can hold: the
  // first two fail at allocation, the third must not wrap round to a small number that would
  // succeed.
  const struct {
    const char* name;
    std::vector<Setting> settings;
  } cases[] = {
      {"buffer memory", {{"NUBREL_STACK_BUFFER_SIZE", "1e15"}}},
      {"buffer table", {{"NUBREL_STACK_NUM_BUFFERS", "1e12"}}},
      {"buffer table beyond 64 bits", {{"NUBREL_STACK_NUM_BUFFERS", "1e30"}}},
  };
  for (const auto& c : cases) {
    // In a child, so that a crash shows as a failed case, not a lost run.
    const nubrel_testing::ChildResult child = nubrel_testing::runInChild([&] {
      // Failed expectations inside a forked child do not reach the parent's test result, so each
      // step that goes wrong ends with its own exit code, from 2 for the load to 6 for the clear.
      if (!load(c.settings)) return 2;
      const CallResult refused = call(3);
      // A strict host shows the lines of the load with the first call.
      const std::string out = mex->loadOutput().out + refused.out;
      // Two lines are required: the cause from the creation of the stream, and the refusal of the
      // stack that follows from it.
      if (out.find("error: failed to create the iostream: ") == std::string::npos) return 3;
      if (out.find("error: stack save stream is not good\n") == std::string::npos) return 4;
      if (refused.message.rfind(kInitMessage, 0) != 0) return 5;
      if (!mex->clear().unloaded) return 6;
      return 0;
    });
    EXPECT_TRUE(child.exited) << c.name << ": signal " << child.signal << "\n" << child.err;
    EXPECT_EQ(child.exitCode, 0) << c.name << "\n" << child.out << child.err;
  }
}

#ifdef VELM_WITH_MPI
// MPI can be initialised once per process: the stack on MPI-IO must survive
// clear and a new load in one host, and the host must still end cleanly
// (MPI finalized by the exit handlers). In a child, so that MPI's start and
// end are this case's own.
TEST_F(Store, MpioStacksComeBackAfterClearAndTheHostEndsCleanly) {
  const nubrel_testing::ChildResult child = nubrel_testing::runInChild(
      [&] {
        ArrayPtr v(mexhost::makeDouble(std::vector<double>(20000, 0.25), {1, 20000}));
        // The exit codes below carry the step in the tens and the round in the units: 41 means
        // that the push failed in round 1. Round 0 starts MPI, and the later rounds have to find
        // it running.
        for (int round = 0; round < 3; ++round) {
          if (!load({{"NUBREL_ASYNC_IO_TYPE", "MB_MPIO"}, {"NUBREL_STACK_VERBOSITY", "1"}})) {
            return 10 + round;
          }
          // A reference into the loaded file; it is used before the reset at the end of the round.
          const std::string& err = mex->loadOutput().err;
          const char* expected = round == 0 ? "AsynchronousIO_MPIO: initialised MPI"
                                            : "AsynchronousIO_MPIO: MPI is initialised already";
          if (err.find(expected) == std::string::npos) {
            std::fprintf(stderr, "round %d: no \"%s\" in:\n%s", round, expected, err.c_str());
            return 20 + round;
          }
          if (!exists(generatedName(dir.path()))) return 30 + round;
          if (call(1, v.get()).failed) return 40 + round;
          const CallResult popped = call(0);
          if (popped.failed || !mexhost::isIdentical(popped.output(), v.get())) return 50 + round;
          if (!mex->clear().unloaded) return 60 + round;
          // Destroys the MexFile, so the next round loads the file anew while MPI stays
          // initialised in the process.
          mex.reset();
          if (exists(generatedName(dir.path()))) return 70 + round;
        }
        return 0;
      },
      nubrel_testing::ChildOptions{/*timeoutSeconds=*/600, /*runExitHandlers=*/true});
  // The child has to end by exiting and not by a signal, which covers the exit handlers that run
  // after the last round.
  EXPECT_TRUE(child.exited) << "signal " << child.signal << "\n" << child.err;
  EXPECT_EQ(child.exitCode, 0) << child.out << child.err;
  // Searches all the child printed on standard error, including what appears while MPI shuts down
  // after the function has returned its code.
  EXPECT_EQ(std::string::npos, child.err.find("error")) << child.err;
}

// Open MPI ends the process when its own start fails; the trial start in a
// child process turns that into a refused stack.
TEST_F(Store, MpiThatCannotStartRefusesTheStackAndSparesTheHost) {
  // Naming a component that does not exist makes Open MPI's start fail on purpose. The variable is
  // not among those load() unsets, so it is set through this test's settings.
  ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "MB_MPIO"}, {"OMPI_MCA_pml", "no-such-component"}}));
  EXPECT_TRUE(inOrder(mex->loadOutput().err,
                      {"error: AsynchronousIO_MPIO: MPI cannot be initialised in this process (a "
                       "trial start in a child process exited with code "}));
  EXPECT_TRUE(inOrder(mex->loadOutput().out, {"error: stack save stream is not good\n"}));
  // That this line is reached at all shows that the host process outlived the failed start.
  EXPECT_EQ(call(3).message.rfind(kInitMessage, 0), 0u);
  clear();
  EXPECT_TRUE(dir.entries().empty()) << "files left behind after clear";
}
#endif

TEST_F(Store, ExportsTheApiVersion) {
  ASSERT_TRUE(load({{"NUBREL_ASYNC_IO_TYPE", "stringstream"}}));
  // Asserted before the fields are read, because dereferencing an empty optional is undefined.
  ASSERT_TRUE(mex->apiVersion().has_value());
  EXPECT_EQ(mex->apiVersion()->release, 0x2016bu);
  EXPECT_EQ(mex->apiVersion()->target, 0x07300000u);
}

}  // namespace
