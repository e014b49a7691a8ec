#include "velm/diag/diag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "testing/ScopedEnv.h"

namespace {

const char* const kVar = "VELM_DIAG_TEST_PARAMETER";

// One row of the table: the variable's text, the arguments of the call, and the value and complete
// error line that must result.
struct EnvCase {
  const char* name;
  const char* text;  // nullptr: unset
  double defaultValue;
  double minimum;
  double maximum;
  double expected;
  const char* line;  // the error line, or "" for none
};

class EnvParameterTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvParameterTest, ValueAndErrorLine) {
  const EnvCase& c = GetParam();
  const nubrel_testing::ScopedEnv env(kVar, c.text);
  std::ostringstream errors;
  const double value = envParameter(errors, kVar, c.defaultValue, c.minimum, c.maximum);
  // Exact comparison is fine for these doubles: the reader returns the parsed value or the default
  // without arithmetic on it.
  EXPECT_EQ(value, c.expected);
  EXPECT_EQ(errors.str(), c.line);
}

// The two prefixes must stay above the strings built from them, because namespace-scope objects of
// one file are initialized in order of definition.
const std::string kInvalid = std::string("error: parameter string \"") + kVar + "\" not a valid double: \"";
const std::string kRange = std::string("error: parameter value \"") + kVar + "\" out of range: ";

// Kept alive for the whole run: the table holds pointers into them.
const std::string kTrailingBlank = kInvalid + "8 \", using default value 3\n";
const std::string kTrailingLetter = kInvalid + "8x\", using default value 3\n";
const std::string kSignAlone = kInvalid + "-\", using default value 3\n";
const std::string kZeroBelow = kRange + "0(\"0\"), using default value 8\n";
// strtod accepts "nan" whole, so the range line is expected, not the invalid one. The default
// 1073741824 appears as 1.07374e+09 because streams print six significant digits.
const std::string kNan = kRange + "nan(\"nan\"), using default value 1.07374e+09\n";
// Also parsed whole, then rejected because infinity exceeds the maximum of 1e200.
const std::string kInf = kRange + "inf(\"inf\"), using default value 1\n";
const std::string kWord = kInvalid + "abc\", using default value 2.5\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvParameterTest,
    ::testing::Values(EnvCase{"Unset", nullptr, 3, 0, 10, 3, ""},
                      EnvCase{"Empty", "", 3, 0, 10, 3, ""},
                      EnvCase{"Plain", "7", 3, 0, 10, 7, ""},
                      EnvCase{"LeadingBlank", " 8", 3, 0, 10, 8, ""},
                      EnvCase{"Hexadecimal", "0x10", 3, 0, 100, 16, ""},
                      EnvCase{"MaximumInclusive", "1e200", 1, 1, 1e200, 1e200, ""},
                      EnvCase{"MinimumInclusive", "1", 3, 1, 10, 1, ""},
                      EnvCase{"TrailingBlank", "8 ", 3, 0, 10, 3, kTrailingBlank.c_str()},
                      EnvCase{"TrailingLetter", "8x", 3, 0, 10, 3, kTrailingLetter.c_str()},
                      EnvCase{"SignAlone", "-", 3, 0, 10, 3, kSignAlone.c_str()},
                      EnvCase{"Word", "abc", 2.5, 0, 10, 2.5, kWord.c_str()},
                      EnvCase{"BelowMinimum", "0", 8, 1, 1e200, 8, kZeroBelow.c_str()},
                      EnvCase{"NotANumber", "nan", 1073741824, 1, 1e200, 1073741824, kNan.c_str()},
                      EnvCase{"Infinity", "inf", 1, 1, 1e200, 1, kInf.c_str()}),
    [](const ::testing::TestParamInfo<EnvCase>& info) { return std::string(info.param.name); });

TEST(EnvParameterMembers, LibraryMemberWritesToLogStreamTheOtherToTheStreamGiven) {
  const nubrel_testing::ScopedEnv env(kVar, "zz");
  std::ostringstream log;
  std::ostream* saved = VELM::logStream;
  VELM::setLogStream(&log);
  EXPECT_EQ(envParameter(kVar, 4, 0, 10), 4);
  VELM::setLogStream(saved);
  EXPECT_NE(log.str().find("not a valid double: \"zz\""), std::string::npos);

  std::ostringstream out;
  log.str("");
  VELM::setLogStream(&log);
  EXPECT_EQ(envParameter(out, kVar, 5, 0, 10), 5);
  VELM::setLogStream(saved);
  EXPECT_NE(out.str().find("using default value 5\n"), std::string::npos);
  EXPECT_EQ(log.str(), "");
}

TEST(FormatByteSize, Table) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  // Pairs of neighbouring counts sit on both sides of each unit switch. The last two rows pass a
  // million GB, where six significant digits force an exponent: 2^50 bytes is 1048576 GB, printed
  // as 1.04858e+06.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 kB"},
      {1536, "1.5 kB"},
      {1048575, "1024 kB"},
      {1048576, "1 MB"},
      {134217728, "128 MB"},
      {1073741823, "1024 MB"},
      {1073741824, "1 GB"},
      {1000000000000ULL, "931.32 GB"},
      {1ULL << 50, "1.04858e+06 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "1.71799e+10 GB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatByteSize(c.count), c.text) << "count " << c.count;
  }
}

TEST(ErrorHandler, DefaultWritesPrefixedLineToStandardError) {
  std::ostringstream err;
  std::streambuf* saved = std::cerr.rdbuf(err.rdbuf());
  // Called through the pointer, so this also checks its initial value. The handler bypasses
  // logStream, hence the capture on std::cerr.
  VELM::errorHandler("seekoff: seeking from end-of-file not implemented");
  std::cerr.rdbuf(saved);
  EXPECT_EQ(err.str(), "error: velm: seekoff: seeking from end-of-file not implemented\n");
}

// 1e200 is the upper limit of several environment settings, so the clamps do receive values far
// beyond either integer type. The fractions check truncation toward zero: -2.7 gives -2, not -3.
TEST(Clamp, ConversionsTheBoundsCannotCarry) {
  EXPECT_EQ(clampToUInt64(-5.0), 0u);
  EXPECT_EQ(clampToUInt64(std::nan("")), 0u);
  EXPECT_EQ(clampToUInt64(7.9), 7u);
  EXPECT_EQ(clampToUInt64(1e200), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(clampToInt32(1e200), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(clampToInt32(-1e200), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(clampToInt32(-2.7), -2);
  EXPECT_EQ(clampToInt32(std::nan("")), 0);
}

}  // namespace
