// The gateway's argument checks, modes and refused state, driven over a
// stack on an in-memory stream.
#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/gateway_test_support.h"

namespace {

using mexhost::ArrayPtr;
using nubrel_testing::callGateway;
using nubrel_testing::Outcome;
using nubrel_testing::StringGateway;
using nubrel_testing::StringStackFile;

// The tests compare the whole message for equality, so a change of wording in the gateway has to
// be made here too. Each literal but the last ends in a space because adjacent literals are joined
// as they stand.
const char* const kInitMessage =
    "The stack failed to initialize properly and cannot be used. Check the error messages above. "
    "Do clear nubrel_store or clear all and try again. If this does not help, try another stack "
    "implementation.";

// The pairs sit on both sides of each edge: 0.4 goes to 0 and 0.5 to 1, -0.3 to 0 and -0.5 to -1.
// 2147483646.6 reaches the upper bound by rounding, 2147483648.0 by being cut back to it. The
// lower bound is spelled -2147483647 - 1 because the literal 2147483648 does not fit an int.
TEST(ModeRounding, HalvesAwayFromZeroAndOutOfRangeOutsideTheTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::int32_t mode;
  } cases[] = {
      {0.4, 0},          {-0.3, 0},         {-0.5, -1},        {0.5, 1},
      {3, 3},            {-0.0, 0},         {-7, -7},          {2147483646.0, 2147483646},
      {2147483647.0, 2147483647},           {-2147483648.0, -2147483647 - 1},
      {2.5, 3},          {2.4999, 2},       {6.5, 7},          {-6.5, -7},
      {2147483646.6, 2147483647},           {2147483648.0, 2147483647},
      {1e300, 2147483647},                  {inf, 2147483647},
      {-2147483648.4, -2147483647 - 1},     {-1e300, -2147483647 - 1},
      {-inf, -2147483647 - 1},              {nan, -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nubrelModeFromDouble(c.value), c.mode) << "value " << c.value;
  }
}

TEST(GatewayArguments, EachWrongFormFailsWithItsMessageAndLeavesTheStackAlone) {
  StringGateway s;
  // The wrong forms below are built from the value 3, a mode that would succeed on this stack, so
  // a check that let one through would show up as a successful call.
  ArrayPtr three(mexhost::makeScalar(3));
  ArrayPtr one(mexhost::makeScalar(1));
  ArrayPtr i32(mexhost::makeNumeric<std::int32_t>({3}));
  ArrayPtr row(mexhost::makeDouble({3, 3}));
  ArrayPtr column(mexhost::makeDouble({3, 3}, {2, 1}));
  // One row and one column but two pages: a check of the first two dimensions alone would take
  // this for a scalar.
  ArrayPtr pages(mexhost::makeDouble({3, 3}, {1, 1, 2}));
  ArrayPtr complex(mexhost::makeComplexScalar(3, 1));
  ArrayPtr text(mexhost::makeChar("3"));
  ArrayPtr empty(mexhost::makeDouble({}));
  ArrayPtr x(mexhost::makeScalar(7));
  ASSERT_FALSE(s.push(x.get()).failed);

  const struct {
    const char* name;
    int nlhs;
    // Plain pointers without ownership; the ArrayPtr variables above keep the arrays alive for the
    // whole loop.
    std::vector<const mxArray*> inputs;
    const char* message;
  } cases[] = {
      {"no input", 1, {}, "One or two inputs are required."},
      {"three inputs", 1, {three.get(), x.get(), x.get()}, "One or two inputs are required."},
      {"two outputs", 2, {three.get()}, "Too many output arguments."},
      {"int32 mode", 1, {i32.get()}, "The first argument must be a real scalar double."},
      {"row mode", 1, {row.get()}, "The first argument must be a real scalar double."},
      {"column mode", 1, {column.get()}, "The first argument must be a real scalar double."},
      {"1x1x2 mode", 1, {pages.get()}, "The first argument must be a real scalar double."},
      {"complex mode", 1, {complex.get()}, "The first argument must be a real scalar double."},
      {"char mode", 1, {text.get()}, "The first argument must be a real scalar double."},
      {"empty mode", 1, {empty.get()}, "The first argument must be a real scalar double."},
      {"push without value", 1, {one.get()}, "Two inputs are required."},
  };
  for (const auto& c : cases) {
    // callGateway is used directly, not through the helper's own calls, because the output count
    // and the input list have to be free to be wrong.
    const Outcome o = callGateway(&s.stack, c.nlhs, c.inputs);
    EXPECT_TRUE(o.hostError) << c.name;
    EXPECT_EQ(o.identifier, "") << c.name;
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(o.output, nullptr) << c.name;
    EXPECT_EQ(s.count(), 1) << c.name;
    // The single push of a scalar left the read position at 12, so a rejected call that had read
    // or written the data stream would show here even with the count unchanged.
    EXPECT_EQ(s.position(), 12) << c.name;
  }
  // An extra input is ignored by the modes that take none.
  const Outcome o = callGateway(&s.stack, 1, {three.get(), x.get()});
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.scalar(), 1);
}

// The line on standard error carries the rounded mode, not the argument: 6.5 is reported as 7, the
// first mode past the table, NaN as the lower 32-bit bound and 1e10 as the upper one.
TEST(GatewayModes, UnknownModesNameThemselvesOnStandardError) {
  const struct {
    double value;
    const char* line;
  } cases[] = {
      {6.5, "nubrel_store: error: mode 7 unknown\n"},
      {-1, "nubrel_store: error: mode -1 unknown\n"},
      {std::nan(""), "nubrel_store: error: mode -2147483648 unknown\n"},
      {1e10, "nubrel_store: error: mode 2147483647 unknown\n"},
  };
  for (const auto& c : cases) {
    StringGateway s;
    const Outcome o = s.call(c.value);
    EXPECT_TRUE(o.hostError) << c.value;
    EXPECT_EQ(o.identifier, "") << c.value;
    EXPECT_EQ(o.message, "This mode is not supported") << c.value;
    EXPECT_EQ(o.err, c.line) << c.value;
    EXPECT_EQ(o.output, nullptr) << c.value;
    // An unknown mode is a caller's mistake and no stream failure, so the stack has to stay usable
    // afterwards.
    EXPECT_FALSE(s.stack.refused()) << c.value;
  }
}

TEST(GatewayModes, CountResetPositionFlushAndSizeWorkOnTheStackObject) {
  StringGateway s;
  ArrayPtr v(mexhost::makeDouble({1, 2, 3}));
  EXPECT_EQ(s.push(v.get()).scalar(), 1);
  EXPECT_EQ(s.push(v.get()).scalar(), 2);
  EXPECT_EQ(s.call(2.5).scalar(), 2);  // rounds to 3
  // Each push of the 1x3 double moves the position by 48 bytes, so two pushes end at 96.
  EXPECT_EQ(s.position(), 2 * 48);

  // Reset gives the count before it, syncs the file once, keeps the
  // positions and the bytes.
  EXPECT_EQ(s.call(2).scalar(), 2);
  EXPECT_EQ(s.file.fileSyncs, 1);
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.position(), 2 * 48);
  EXPECT_EQ(s.file.bytes().size(), 2u * 48);

  // Flush reaches the stream buffer once per role.
  const int before = s.file.buffer().syncs;
  const Outcome flushed = s.call(5);
  EXPECT_FALSE(flushed.failed);
  EXPECT_EQ(flushed.scalar(), 0);
  EXPECT_EQ(s.file.buffer().syncs - before, NubrelMexStack::kRoleCount);

  // The value needs more than 32 bits but stays far below 2^53, so it must arrive in the double
  // output exactly.
  s.file.reportedSize = 123456789012;
  EXPECT_EQ(s.call(6).scalar(), 123456789012.0);
  // A reported size of -1 is passed on as an ordinary result and does not become a host error.
  s.file.reportedSize = -1;
  EXPECT_EQ(s.call(6).scalar(), -1);
}

// A MEX function may fill plhs[0] even with nlhs 0, since the host provides that slot for the
// value it shows as ans. The gateway relies on it and returns a real 1x1 result here as well.
TEST(GatewayModes, OutputSlotIsSetAlsoWhenNoOutputIsAskedFor) {
  StringGateway s;
  ArrayPtr mode(mxCreateDoubleScalar(3));
  const Outcome o = callGateway(&s.stack, 0, {mode.get()});
  ASSERT_FALSE(o.failed);
  ASSERT_NE(o.output, nullptr);
  EXPECT_EQ(mxGetM(o.output.get()), 1u);
  EXPECT_EQ(mxGetN(o.output.get()), 1u);
  EXPECT_FALSE(mxIsComplex(o.output.get()));
}

TEST(GatewayRefusal, ABrokenConstructionRefusesEveryCallFirst) {
  ArrayPtr none(nullptr);
  ArrayPtr three(mexhost::makeScalar(3));
  // No input at all, a valid mode, and a null pointer in place of an array: the last one shows
  // that refusal comes before the inputs are looked at.
  const std::vector<std::vector<const mxArray*>> calls = {{}, {three.get()}, {none.get()}};

  StringStackFile noStream(false);
  StringStackFile failedStream;
  failedStream.raw().setstate(std::ios_base::failbit);
  StringStackFile atEnd;
  // With eofbit alone fail() is still false while good() is false, so this case passes just when
  // the stack tests for good().
  atEnd.raw().setstate(std::ios_base::eofbit);
  for (StringStackFile* file : {&noStream, &failedStream, &atEnd}) {
    // The capture has to be in place before the stack is built, because the constructor prints the
    // line.
    nubrel_testing::StreamCapture out(std::cout);
    NubrelMexStack stack(file, 0);
    EXPECT_EQ(out.text(), "error: stack save stream is not good\n");
    EXPECT_TRUE(stack.refused());
    for (const auto& inputs : calls) {
      // Three outputs would be an argument error on a working stack; getting the initialisation
      // message instead proves the order of the checks.
      const Outcome o = callGateway(&stack, 3, inputs);
      EXPECT_TRUE(o.hostError);
      EXPECT_EQ(o.message, kInitMessage);
    }
  }
  const Outcome o = callGateway(nullptr, 1, {three.get()});
  EXPECT_EQ(o.message, kInitMessage);
}

TEST(GatewayRefusal, AStreamFailureIsReportedRethrownAndRefusesLaterCalls) {
  StringGateway s;
  const Outcome popped = s.pop();  // empty stack: the backward seek fails
  ASSERT_TRUE(popped.failed);
  // The stream's failure reaches the host as an error of the MEX file.
  EXPECT_TRUE(popped.hostError);
  EXPECT_EQ(popped.identifier, "nubrel:mexfile");
  // The reported line quotes the same text that reaches the host, so it is built from the message
  // and does not depend on the library's wording.
  EXPECT_EQ(popped.err, "error: nubrel_store: exception: '" + popped.message + "', rethrowing\n");
  EXPECT_EQ(popped.output, nullptr);
  EXPECT_TRUE(s.stack.refused());

  ArrayPtr v(mexhost::makeScalar(1));
  std::vector<Outcome> later;
  later.push_back(s.call(3));
  later.push_back(s.push(v.get()));
  later.push_back(s.pop());
  // Mode 9 is unknown, yet the refusal answers first.
  later.push_back(s.call(9));
  for (const Outcome& o : later) {
    EXPECT_TRUE(o.hostError);
    EXPECT_EQ(o.message, kInitMessage);
  }
}

TEST(GatewayRefusal, AFailingSyncOnResetIsAStreamFailure) {
  // A stack file whose sync fails the way the configured streams do: the
  // bad flag on the stream, which the mask turns into the exception.
  class FailingSyncFile final : public NubrelFile {
   public:
    const std::string& fileName() const override { return name_; }
    std::iostream* stream() override { return &stream_; }
    int sync() override { return stream_.sync(); }
    std::int64_t fileSize() override { return 0; }

   private:
    struct FailingBuf : std::stringbuf {
      // A result of -1 from the buffer makes std::istream::sync set badbit on the stream.
      int sync() override { return -1; }
    };
    std::string name_;
    // The buffer is declared before the stream that holds its address, so it is built first and
    // destroyed last.
    FailingBuf buf_;
    std::iostream stream_{&buf_};
  } file;
  NubrelMexStack stack(&file, 0);
  ArrayPtr mode(mxCreateDoubleScalar(2));
  const Outcome o = callGateway(&stack, 1, {mode.get()});
  EXPECT_TRUE(o.hostError);
  EXPECT_EQ(o.identifier, "nubrel:mexfile");
  // Just the fixed start of the line is compared, as the exception's own text comes from the
  // standard library.
  EXPECT_NE(o.err.find("error: nubrel_store: exception: '"), std::string::npos);
  EXPECT_TRUE(stack.refused());
}

}  // namespace
