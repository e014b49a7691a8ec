// The MEX API: error calls end a call with a MexError that handlers for
// std::exception do not catch; calls of MATLAB functions go through the
// registry with MATLAB's success and failure rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <type_traits>

#include "mexhost.h"

namespace mexhost {
namespace {

using ::testing::HasSubstr;

// Tests the MEX error calls and the calls of MATLAB functions, using small functions registered by
// each test. Error tests catch the MexError itself; call tests go through callOne or the API and
// check the status, the outputs and who owns them. The registry and the trap flag outlive a single
// test, so the MexCall fixture resets both afterwards. The assertion here guards the rule the
// error calls rest on: deriving MexError from std::exception would let a MEX file swallow MATLAB
// errors.
static_assert(!std::is_base_of<std::exception, MexError>::value,
              "a MEX file's handler for std::exception must not catch MATLAB errors");

// Takes a plain function pointer, so the lambdas passed in cannot capture. If nothing is thrown,
// the test is marked as failed and goes on with an empty error.
MexError errorOf(void (*raise)()) {
  try {
    raise();
  } catch (const MexError& e) {
    return e;
  }
  ADD_FAILURE() << "no MexError";
  return {};
}

TEST(MexErrors, IdentifierAndMessage) {
  MexError e = errorOf([] { mexErrMsgIdAndTxt("a:b", "%s has %d%%", "x", 5); });
  EXPECT_EQ(e.identifier, "a:b");
  EXPECT_EQ(e.message, "x has 5%");
  // The percent sign arrives in an argument, so it must come out unchanged; formatting the result
  // a second time would alter it.
  e = errorOf([] { mexErrMsgIdAndTxt("a:b", "%s", "100%d taken as data"); });
  EXPECT_EQ(e.message, "100%d taken as data");
  e = errorOf([] { mexErrMsgTxt("plain 100%d"); });
  EXPECT_EQ(e.identifier, "");
  EXPECT_EQ(e.message, "plain 100%d") << "mexErrMsgTxt's text is never a format";
  // A long text shows that the buffer is sized from the measured length and nothing is cut off.
  const std::string longText(5000, 'y');
  try {
    mexErrMsgIdAndTxt("a:long", "%s", longText.c_str());
  } catch (const MexError& error) {
    EXPECT_EQ(error.message, longText);
  }
}

// Calls `name` with one input and one output the way the MEX code does.
int callOne(const char* name, const mxArray* input, ArrayPtr* result) {
  // The API takes inputs as non-const pointers, hence the cast.
  mxArray* in[1] = {const_cast<mxArray*>(input)};
  mxArray* out[1] = {nullptr};
  const int rc = mexCallMATLABWithObject(1, out, 1, in, name);
  // Takes ownership of the output and destroys what `result` held before. After a failed call
  // out[0] is still null, so `result` ends up null too.
  result->reset(out[0]);
  return rc;
}

class MexCall : public ::testing::Test {
 protected:
  // resetRegistry does not cover the trap flag, so it is cleared separately; a flag left set would
  // keep later mexCallMATLAB failures from being raised.
  void TearDown() override {
    resetRegistry();
    mexSetTrapFlag(0);
  }
};

TEST_F(MexCall, FunctionHandlesRoundTripThroughTheirText) {
  ArrayPtr handle(makeFunctionHandle("@(x) x + 1"));
  EXPECT_EQ(mxGetClassID(handle.get()), mxFUNCTION_CLASS);
  EXPECT_STREQ(mxGetClassName(handle.get()), "function_handle");
  ArrayPtr text, back;
  ASSERT_EQ(callOne("func2str", handle.get(), &text), 0);
  EXPECT_EQ(textOf(text.get()), "@(x) x + 1");
  ASSERT_EQ(callOne("str2func", text.get(), &back), 0);
  std::string why;
  // Compares the handle made from the text with the first one, so nothing may be lost on the way
  // through func2str and str2func.
  EXPECT_TRUE(isIdentical(back.get(), handle.get(), &why)) << why;

  ArrayPtr any(makeChar("not even a name"));
  ASSERT_EQ(callOne("str2func", any.get(), &back), 0) << "any text gives a handle";
  EXPECT_EQ(textOf(back.get()), "not even a name");

  ArrayPtr number(makeScalar(1));
  EXPECT_NE(callOne("func2str", number.get(), &text), 0);
  // `text` still held the earlier result before the failed call; callOne has replaced it with
  // null.
  EXPECT_EQ(text, nullptr);
}

TEST_F(MexCall, ToStructUsesTheConversionOfTheObjectsClass) {
  registerStructConversion("Point", [](const mxArray* object) {
    // Returns a copy because the caller will own the result while the object keeps its properties.
    return mxDuplicateArray(objectProperties(object));
  });
  ArrayPtr point(makeObject("Point", makeStruct({{"x", makeScalar(3)}})));
  EXPECT_EQ(mxGetClassID(point.get()), mxOBJECT_CLASS);
  EXPECT_STREQ(mxGetClassName(point.get()), "Point");
  EXPECT_FALSE(mxIsStruct(point.get()));
  ArrayPtr s;
  ASSERT_EQ(callOne("toStruct", point.get(), &s), 0);
  std::string why;
  EXPECT_TRUE(isEqual(s.get(), objectProperties(point.get()), &why)) << why;

  ArrayPtr other(makeObject("Other"));
  ArrayPtr plain(makeStruct({{"x", makeScalar(3)}}));
  EXPECT_NE(callOne("toStruct", other.get(), &s), 0) << "class without a conversion";
  EXPECT_NE(callOne("toStruct", plain.get(), &s), 0) << "not an object";
  EXPECT_EQ(s, nullptr);
  // A null result makes toStruct return 1, which reaches the caller as a failed call.
  registerStructConversion("Other", [](const mxArray*) { return nullptr; });
  EXPECT_NE(callOne("toStruct", other.get(), &s), 0) << "a conversion that gives nothing";
}

TEST_F(MexCall, RegisteredClassMakesTheRoundTripThroughAStruct) {
  registerObjectClass("Shape", "nubrel_cname");
  ArrayPtr shape(makeObject("Shape", makeStruct({{"sides", makeScalar(4)}})));
  ArrayPtr s, back;
  ASSERT_EQ(callOne("toStruct", shape.get(), &s), 0);
  EXPECT_EQ(textOf(mxGetField(s.get(), 0, "nubrel_cname")), "Shape");
  ASSERT_EQ(callOne("Shape", s.get(), &back), 0);
  std::string why;
  // Equality holds only if the constructor took the tag field out again; otherwise the new object
  // would have a property besides `sides`.
  EXPECT_TRUE(isEqual(back.get(), shape.get(), &why)) << why;
}

TEST_F(MexCall, FailingCallsLeaveTheOutputsAlone) {
  mxArray* made = nullptr;
  // `made` keeps the pointer beyond the call, so the test can ask afterwards whether the array
  // still lives.
  registerFunction("makesThenFails", [&made](int, mxArray* plhs[], int, mxArray*[]) {
    made = plhs[0] = mxCreateDoubleScalar(1);
    return 1;
  });
  registerFunction("throws", [](int, mxArray*[], int, mxArray*[]) -> int {
    throw std::runtime_error("inside");
  });
  registerFunction("raises", [](int, mxArray*[], int, mxArray*[]) -> int {
    mexErrMsgIdAndTxt("test:raised", "raised %d", 3);
  });
  registerFunction("setsNothing", [](int, mxArray*[], int, mxArray*[]) { return 0; });
  ArrayPtr input(makeScalar(1));
  // The names stand for a nonzero status, a std::exception, a MexError, a missing output and an
  // unknown name.
  for (const char* name : {"makesThenFails", "throws", "raises", "setsNothing", "undefinedName"}) {
    SCOPED_TRACE(name);
    // A real array serves as the marker, so that even a null written to the slot would show.
    mxArray* sentinel = input.get();
    mxArray* out[1] = {sentinel};
    mxArray* in[1] = {input.get()};
    EXPECT_NE(mexCallMATLABWithObject(1, out, 1, in, name), 0);
    EXPECT_EQ(out[0], sentinel) << "plhs untouched";
  }
  EXPECT_FALSE(isLiveArray(made)) << "the failed function's output is destroyed";
}

TEST_F(MexCall, MexCallMatlabRaisesUnlessTrapped) {
  registerFunction("raises", [](int, mxArray*[], int, mxArray*[]) -> int {
    mexErrMsgIdAndTxt("test:raised", "raised %d", 3);
  });
  ArrayPtr input(makeScalar(1));
  mxArray* in[1] = {input.get()};
  mxArray* out[1] = {nullptr};
  try {
    mexCallMATLAB(1, out, 1, in, "raises");
    ADD_FAILURE() << "returned";
  } catch (const MexError& e) {
    EXPECT_EQ(e.identifier, "test:raised");
    EXPECT_EQ(e.message, "raised 3");
  }
  try {
    mexCallMATLAB(1, out, 1, in, "noSuchFunction");
    ADD_FAILURE() << "returned";
  } catch (const MexError& e) {
    EXPECT_EQ(e.identifier, "MATLAB:UndefinedFunction");
    EXPECT_THAT(e.message, HasSubstr("'noSuchFunction'"));
    // The message names the class of the first input, here the double made by makeScalar.
    EXPECT_THAT(e.message, HasSubstr("'double'"));
  }
  // The same failing call now returns its status instead of throwing.
  mexSetTrapFlag(1);
  EXPECT_NE(mexCallMATLAB(1, out, 1, in, "raises"), 0);
  EXPECT_EQ(out[0], nullptr);
  ArrayPtr handle(makeFunctionHandle("g"));
  in[0] = handle.get();
  ASSERT_EQ(mexCallMATLAB(1, out, 1, in, "func2str"), 0) << "trapped calls still succeed";
  // The temporary ArrayPtr frees the output at the end of the statement, after the text has been
  // read.
  EXPECT_EQ(textOf(ArrayPtr(out[0]).get()), "g");
}

TEST_F(MexCall, RegisteredNamesOverrideBuiltinsUntilUnregistered) {
  ArrayPtr handle(makeFunctionHandle("f"));
  ArrayPtr text;
  // The replacement just fails, so a nonzero status proves that it ran in place of the builtin.
  registerFunction("func2str", [](int, mxArray*[], int, mxArray*[]) { return 1; });
  EXPECT_NE(callOne("func2str", handle.get(), &text), 0);
  unregisterFunction("func2str");
  EXPECT_EQ(callOne("func2str", handle.get(), &text), 0);
  {
    // The inner block ends the object's life, and its destructor brings the builtin back for the
    // last check.
    ScopedFunction scoped("func2str", [](int, mxArray*[], int, mxArray*[]) { return 1; });
    EXPECT_NE(callOne("func2str", handle.get(), &text), 0);
  }
  EXPECT_EQ(callOne("func2str", handle.get(), &text), 0);
}

TEST_F(MexCall, AnOutputThatIsAlsoAnInputComesBackAsACopy) {
  registerFunction("identity", [](int, mxArray* plhs[], int, mxArray* prhs[]) {
    plhs[0] = prhs[0];
    return 0;
  });
  ArrayPtr input(makeDouble({1, 2, 3}));
  ArrayPtr out;
  ASSERT_EQ(callOne("identity", input.get(), &out), 0);
  // Both ArrayPtrs destroy what they hold. Had the input itself come back, it would be destroyed
  // twice, so invoke hands out a copy.
  EXPECT_NE(out.get(), input.get()) << "two owners of one array";
  EXPECT_TRUE(isIdentical(out.get(), input.get()));
}

TEST_F(MexCall, IsequalBuiltin) {
  ArrayPtr a(makeDouble({1, 2})), b(makeDouble({1, 2})), c(makeDouble({1, 3}));
  mxArray* out[1] = {nullptr};
  mxArray* same[2] = {a.get(), b.get()};
  mxArray* differ[2] = {a.get(), c.get()};
  ASSERT_EQ(mexCallMATLAB(1, out, 2, same, "isequal"), 0);
  // The logical value is read while the temporary ArrayPtr still owns the array.
  EXPECT_TRUE(mxGetLogicals(ArrayPtr(out[0]).get())[0]);
  ASSERT_EQ(mexCallMATLAB(1, out, 2, differ, "isequal"), 0);
  EXPECT_FALSE(mxGetLogicals(ArrayPtr(out[0]).get())[0]);
}

}  // namespace
}  // namespace mexhost
