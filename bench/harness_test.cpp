/*
 * Tests the benchmark helpers on small inputs whose results can be worked out by hand: size and
 * option parsing, table printing, result lines, child processes, JSON, fio reports and sequential
 * disk transfers. The DiskLimit fixture gives each transfer test its own temporary directory and
 * runs it once buffered and once with direct I/O, skipping the direct run where the file system
 * refuses it. Missing figures are NaN, so they are checked with std::isnan or through the printed
 * "-".
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bench/disk_limit.h"
#include "bench/fio_runner.h"
#include "bench/harness.h"
#include "bench/json.h"

namespace bench {
namespace {

using ::testing::HasSubstr;

// NaN compares unequal even to itself, so EXPECT_EQ against this constant would fail even for a
// correct result.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fraction needs a suffix: "0.5k" is 512 bytes, while "1.5" would be a fractional byte count and
// is refused. "99999999T" is about 1.1e20 bytes, above the 64-bit limit of about 1.8e19.
TEST(ParseByteSize, AcceptsBinaryMultiplesAndRejectsEverythingElse) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"4096", 4096},         {"64M", 64 * MiB},     {"8G", 8 * GiB},   {"8g", 8 * GiB},
      {"1.5G", 3 * GiB / 2},  {"512k", 512 * KiB},   {"0.5k", 512},     {"0", 0},
      {"2T", 2048 * GiB},     {"", std::nullopt},    {"-1", std::nullopt},
      {"12X", std::nullopt},  {"G", std::nullopt},   {"1.5", std::nullopt},
      {"64MB", std::nullopt}, {"99999999T", std::nullopt}, {" 4", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseByteSize(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseCommonOptions, SmokeSetsTinyDefaultsThatExplicitSizesOverride) {
  Options full = parseCommonOptions({});
  EXPECT_FALSE(full.smoke);
  EXPECT_EQ(full.volume, 8 * GiB);
  EXPECT_EQ(full.pool, 1 * GiB);
  EXPECT_EQ(full.memVolume, 16 * GiB);
  EXPECT_EQ(full.smallCount, 1000000u);

  // The explicit volume stands before --smoke on purpose: applying the arguments strictly from
  // left to right would let the smoke default overwrite it.
  Options smoke = parseCommonOptions({"--volume=128M", "--smoke", "large", "small"});
  EXPECT_TRUE(smoke.smoke);
  EXPECT_EQ(smoke.volume, 128 * MiB) << "an explicit size before --smoke must win";
  EXPECT_LT(smoke.pool, 1 * GiB);
  EXPECT_LT(smoke.memVolume, 1 * GiB);
  EXPECT_LT(smoke.smallCount, 1000000u);
  EXPECT_EQ(smoke.items, (std::vector<std::string>{"large", "small"}));
  EXPECT_FALSE(smoke.dir.empty());

  // The empty entry between the two commas must vanish rather than become a stream type with no
  // name.
  Options lists = parseCommonOptions({"--types=MB_AIO,,CFile", "--also-mex=fixed=/x/a=b.mexa64"});
  EXPECT_EQ(lists.types, (std::vector<std::string>{"MB_AIO", "CFile"}));
  ASSERT_EQ(lists.alsoMex.size(), 1u);
  EXPECT_EQ(lists.alsoMex[0].first, "fixed");
  EXPECT_EQ(lists.alsoMex[0].second, "/x/a=b.mexa64") << "only the first '=' separates the label";
}

// Covers unparsable and zero sizes, counts below their minimum, an unknown option, and --also-mex
// without a label separator or with an empty label.
TEST(ParseCommonOptions, RejectsBadArgumentsNamingThem) {
  for (const char* bad : {"--volume=abc", "--volume=0", "--buffers=1", "--reps=0", "--frobnicate",
                          "--small-count=-3", "--pool=", "--also-mex=nolabel", "--also-mex==/p"}) {
    try {
      parseCommonOptions({bad});
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::runtime_error& e) {
      // Seven characters are enough to identify the option, as in "--reps=" or "--volum", without
      // tying the test to the full wording of the message.
      EXPECT_THAT(e.what(), HasSubstr(std::string(bad).substr(0, 7))) << bad;
    }
  }
}

// Text in the first column is left-aligned and figures are right-aligned to the header's width:
// "push GB/s" is 9 characters wide, so 1.50 gets five spaces of padding besides the cell's own
// space.
TEST(Table, PrintsAlignedMarkdownWithMissingValuesAndRatios) {
  Table t("Large values", {"stream", "push GB/s", "push / limit"});
  t.addRow({"MB_AIO", num(1.5), ratio(1.5, 2.0)});
  t.addRow({"limit", num(2.0)});                      // short row: padded
  t.addRow({"broken", num(kNaN), ratio(1.0, 0.0)});   // missing figures
  t.addNote("V = 64 MiB");
  std::ostringstream out;
  t.print(out);
  const std::string text = out.str();
  EXPECT_THAT(text, HasSubstr("### Large values"));
  EXPECT_THAT(text, HasSubstr("| MB_AIO |      1.50 |         0.75 |"));
  EXPECT_THAT(text, HasSubstr("| limit  |      2.00 |              |"));
  EXPECT_THAT(text, HasSubstr("| broken |         - |            - |"));
  EXPECT_THAT(text, HasSubstr("V = 64 MiB"));
  // Every table line has one more bar than there are columns.
  std::istringstream lines(text);
  std::string line;
  int tableLines = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '|') continue;
    ++tableLines;
    // Three columns need four bars. The padded short row must satisfy this too, or Markdown would
    // show it with a cell missing.
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 4) << line;
  }
  EXPECT_EQ(tableLines, 5);  // header, separator, three rows

  // Four cells do not fit three columns. The row is refused rather than cut, so that no figure is
  // lost silently.
  EXPECT_THROW(t.addRow({"a", "b", "c", "d"}), std::logic_error);
}

TEST(Ratio, IsMissingWhenEitherSideIsMissingOrTheReferenceIsNotPositive) {
  EXPECT_EQ(ratio(0.9, 1.0).text, "0.90");
  EXPECT_EQ(ratio(kNaN, 1.0).text, "-");
  EXPECT_EQ(ratio(1.0, kNaN).text, "-");
  EXPECT_EQ(ratio(1.0, 0.0).text, "-");
  EXPECT_EQ(ratio(1.0, -2.0).text, "-");
}

// NaN entries are dropped before the middle is taken, so {NaN, 5, NaN} gives 5. An even count
// averages the two middle values: 1, 2, 3, 4 gives 2.5.
TEST(Median, IgnoresMissingValues) {
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({kNaN, 5, kNaN}), 5);
  EXPECT_TRUE(std::isnan(median({})));
  EXPECT_TRUE(std::isnan(median({kNaN})));
}

// 0.1 + 0.2 is not the double nearest to 0.3, so it survives only if formatResult prints enough
// digits (17 significant ones) to restore the same bits.
TEST(Results, RoundTripExactlyAndIgnoreOtherOutput) {
  Result r{{"push_s", 0.1 + 0.2}, {"errors", 0}, {"peak_rss", 1073741824.0 + 3}};
  // The noise covers a line without the prefix, "RESULTX", which lacks the space after RESULT, a
  // key cut off from its '=' and a key with an empty value.
  std::string text = "open'ed file 'x'\n" + formatResult(r) + "RESULTX a=1\nRESULT errors=2 junk =3 b=\n";
  Result back = parseResults(text);
  EXPECT_EQ(back.at("push_s"), 0.1 + 0.2);
  EXPECT_EQ(back.at("peak_rss"), 1073741827.0);
  EXPECT_EQ(back.at("errors"), 2) << "a later line overrides";
  EXPECT_EQ(back.count("a"), 0u);
  EXPECT_EQ(back.count("b"), 0u);
  EXPECT_TRUE(std::isnan(get(back, "pop_s")));
}

// The variable is set in this process first, so the child can lack it only if runChild removes it.
TEST(RunChild, PassesEnvironmentChangesAndReportsStatusAndOutput) {
  setenv("NUBREL_BENCH_TEST_UNSET", "present", 1);
  // The shell's ${NAME-gone} yields "gone" only for an unset variable. One that was merely emptied
  // would print "[]" and fail the check below.
  ChildOutput out = runChild(
      "/bin/sh",
      {"-c", "echo \"RESULT x=$NUBREL_BENCH_TEST_X\"; echo \"[${NUBREL_BENCH_TEST_UNSET-gone}]\"; exit 3"},
      {{"NUBREL_BENCH_TEST_X", std::string("42")}, {"NUBREL_BENCH_TEST_UNSET", std::nullopt}});
  unsetenv("NUBREL_BENCH_TEST_UNSET");
  EXPECT_EQ(out.status, 3);
  EXPECT_EQ(get(parseResults(out.stdoutText), "x"), 42);
  EXPECT_THAT(out.stdoutText, HasSubstr("[gone]"));
  // A program that cannot be started must throw, not come back as an exit status that looks like
  // the child's own.
  EXPECT_THROW(runChild("/nonexistent/program", {}, {}), std::runtime_error);
}

TEST(Json, ParsesNestingEscapesAndLeadingNoise) {
  std::optional<JsonValue> v = parseJson(
      "fio: warning line\n{\"a\": [1, 2.5e3, -3], \"s\": \"q\\\"\\n\\u00e9\", \"t\": true,"
      " \"n\": null, \"o\": {\"x\": {\"y\": 7}}}");
  ASSERT_TRUE(v);
  const JsonValue* a = v->member("a");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->items.size(), 3u);
  EXPECT_EQ(a->items[1].number, 2500);
  EXPECT_EQ(a->items[2].number, -3);
  EXPECT_EQ(v->member("s")->text, "q\"\n?");
  EXPECT_TRUE(v->member("t")->boolean);
  EXPECT_EQ(v->member("n")->kind, JsonValue::Null);
  ASSERT_TRUE(v->path({"o", "x", "y"}));
  EXPECT_EQ(v->path({"o", "x", "y"})->number, 7);
  EXPECT_EQ(v->path({"o", "missing", "y"}), nullptr);
}

// The inputs fail in turn at a missing value, a missing colon, an unclosed array, an unclosed
// string and the search for an opening bracket. The last has no offset to report, but still sets
// the error text.
TEST(Json, RejectsBrokenInputWithAnOffset) {
  for (const char* bad : {"{\"a\": }", "{\"a\" 1}", "[1, 2", "{\"a\": \"open", "no json here"}) {
    std::string error;
    EXPECT_FALSE(parseJson(bad, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

// A fio 3.33 report cut down to the fields that matter.
const char* kFioReport = R"({
  "fio version" : "fio-3.33",
  "jobs" : [
    {
      "jobname" : "nubrel-limit",
      "error" : 0,
      "read" : { "io_bytes" : 0, "bw_bytes" : 0, "runtime" : 0 },
      "write" : { "io_bytes" : 4294967296, "bw_bytes" : 3686667206, "runtime" : 1165 }
    }
  ]
})";

// The second argument selects the "write" object when true and "read" when false. The figure is
// bw_bytes as reported, not io_bytes divided by runtime.
TEST(FioBandwidth, ReadsTheDirectionOfTheJob) {
  EXPECT_EQ(fioBandwidth(kFioReport, true), 3686667206.0);
  EXPECT_EQ(fioBandwidth(kFioReport, false), 0.0);
}

TEST(FioBandwidth, MissingOrFailedJobsGiveNoFigureAndAReason) {
  std::string failed = kFioReport;
  // The searched text is 11 characters long, quotes and spaces included, so exactly the error
  // field changes and the report stays valid JSON.
  failed.replace(failed.find("\"error\" : 0"), 11, "\"error\" : 5");
  struct Case {
    std::string report;
    const char* reason;
  } cases[] = {
      {failed, "error 5"},
      {"{\"jobs\": []}", "no job"},
      {"{\"jobs\": [{\"error\": 0, \"write\": {}}]}", "bw_bytes"},
      {"fio: engine io_uring not loadable", "fio report"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(std::isnan(fioBandwidth(c.report, true, &error))) << c.reason;
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
}

// Sizes are passed to fio as plain byte counts: 2 MiB becomes 2097152 and 64 MiB becomes 67108864.
TEST(FioArguments, CarryTheSameBlockSizeVolumeDepthAndMode) {
  FioJob job{"/d/f", 64 * MiB, 2 * MiB, 8, true, false, "io_uring"};
  std::vector<std::string> args = fioArguments(job, "/d/r.json");
  for (const char* expected : {"--filename=/d/f", "--rw=read", "--bs=2097152", "--size=67108864",
                               "--iodepth=8", "--direct=1", "--ioengine=io_uring",
                               "--output-format=json", "--output=/d/r.json"})
    EXPECT_NE(std::find(args.begin(), args.end(), expected), args.end()) << expected;
  EXPECT_EQ(std::find(args.begin(), args.end(), "--fallocate=none"), args.end());
  // Only layOut changes between the two calls, so the appearance of --fallocate=none can come from
  // nothing else.
  job.layOut = false;
  args = fioArguments(job, "/d/r.json");
  EXPECT_NE(std::find(args.begin(), args.end(), "--fallocate=none"), args.end()) << "a fresh file";
}

// The parameter is true for direct I/O and false for buffered I/O.
class DiskLimit : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/nubrel-bench-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy of the
    // template.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir_ = buf.data();
    // The directory must exist before this probe. After a skip the test body does not run, but
    // TearDown still does and removes the directory.
    if (GetParam() && !supportsDirectIO(dir_)) GTEST_SKIP() << "no O_DIRECT on " << dir_;
  }
  void TearDown() override {
    // rmdir removes only empty directories, so the file has to go first. A test that creates files
    // under other names would leave the directory behind.
    removeIfPresent(dir_ + "/data");
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

// 3.5 MiB in 1 MiB blocks is three full blocks and one of 512 KiB, still a multiple of 4096 as
// direct I/O requires. The exact size check catches a last block rounded up and a preallocation
// that leaves the file too long.
TEST_P(DiskLimit, WritesTheWholeVolumeIncludingAShortLastBlockAndReadsItBack) {
  for (bool preallocate : {false, true}) {
    // 3.5 blocks over three requests in flight.
    TransferPlan plan{dir_ + "/data", 7 * MiB / 2, 1 * MiB, 3, GetParam(), preallocate};
    EXPECT_GT(timedSequentialWrite(plan), 0);
    struct stat st;
    ASSERT_EQ(stat(plan.path.c_str(), &st), 0);
    EXPECT_EQ(std::uint64_t(st.st_size), plan.volume) << "preallocate " << preallocate;
    EXPECT_TRUE(dropFileCache(plan.path));
    EXPECT_GT(timedSequentialRead(plan, false), 0);
    EXPECT_GT(timedSequentialRead(plan, true), 0);
  }
}

// The file holds 2 MiB and the plan then asks for 4 MiB, so the read runs past the end. Accepting
// it would yield a rate for bytes that were never read.
TEST_P(DiskLimit, ReadingMoreThanTheFileHoldsFails) {
  TransferPlan plan{dir_ + "/data", 2 * MiB, 1 * MiB, 2, GetParam()};
  timedSequentialWrite(plan);
  plan.volume = 4 * MiB;
  try {
    timedSequentialRead(plan, false);
    ADD_FAILURE() << "a short read was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("short transfer"));
    EXPECT_THAT(e.what(), HasSubstr(plan.path));
  }
}

// The lambda supplies the test name suffixes, which must be unique and alphanumeric for
// GoogleTest.
INSTANTIATE_TEST_SUITE_P(BufferedAndDirect, DiskLimit, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Direct" : "Buffered"; });

// Nothing can be opened below /dev/null, so std::invalid_argument for the 4097-byte volume shows
// that alignment is checked before the open. The second plan is aligned and buffered, passes that
// check and fails at the open instead.
TEST(DiskLimitPlan, RefusesMisalignedDirectTransfers) {
  TransferPlan plan{"/dev/null/data", 4097, 4096, 1, true};
  EXPECT_THROW(timedSequentialWrite(plan), std::invalid_argument);
  plan = TransferPlan{"/dev/null/data", 4096, 4096, 1, false};
  EXPECT_THROW(timedSequentialWrite(plan), std::runtime_error) << "open below a file that is no directory";
}

}  // namespace
}  // namespace bench
