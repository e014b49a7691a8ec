// Measures how the Octave MEX host behaves where hosts are known to differ.
// Built with mkoctfile --mex by the suite's host probe; each call takes a
// command text as its first argument, an optional value and an optional
// function name.
#include "mex.h"

#include <cstdio>
#include <exception>
#include <ios>
#include <iostream>
#include <string>
#include <typeinfo>

// A static local of an inline template function with external linkage:
// g++ makes it a GNU unique symbol unless -fno-gnu-unique is given, and such
// a symbol keeps dlclose from unloading the file.
template <typename T>
struct CallCounter {
  static int& count() {
    static int calls = 0;
    return calls;
  }
};

namespace {

// Announces load and unload, so a script sees whether clearing the MEX
// file runs the static destructors.
struct LifeMarker {
  LifeMarker() { std::printf("probe: static constructor\n"); std::fflush(stdout); }
  ~LifeMarker() { std::printf("probe: static destructor\n"); std::fflush(stdout); }
};
LifeMarker lifeMarker;

std::string text(const mxArray* a) {
  char* s = mxArrayToString(a);
  std::string result = s ? s : "";
  mxFree(s);
  return result;
}

mxArray* number(double v) { return mxCreateDoubleScalar(v); }

}  // namespace

// Exported also when the rest is built with hidden symbols.
extern "C" __attribute__((visibility("default"))) void mexFunction(int, mxArray* plhs[], int nrhs,
                                                                  const mxArray* prhs[]) {
  ++CallCounter<int>::count();
  if (nrhs < 1) mexErrMsgTxt("probe: command missing");
  const std::string cmd = text(prhs[0]);
  mxArray* v = nrhs > 1 ? const_cast<mxArray*>(prhs[1]) : nullptr;

  if (cmd == "calls") {
    plhs[0] = number(CallCounter<int>::count());
  } else if (cmd == "sizes") {
    // [sizeof(mxChar), sizeof(mwSize), sizeof(mwIndex)]
    mxArray* r = mxCreateDoubleMatrix(1, 3, mxREAL);
    mxGetPr(r)[0] = sizeof(mxChar);
    mxGetPr(r)[1] = sizeof(mwSize);
    mxGetPr(r)[2] = sizeof(mwIndex);
    plhs[0] = r;
  } else if (cmd == "describe") {
    // {class id, class name, sparse, element size, nzmax or -1, complex, dims}
    // mxGetData is left out: it aborts Octave for handles and objects.
    const mwSize nd = mxGetNumberOfDimensions(v);
    mxArray* dims = mxCreateDoubleMatrix(1, nd, mxREAL);
    for (mwSize k = 0; k < nd; ++k) mxGetPr(dims)[k] = double(mxGetDimensions(v)[k]);
    mxArray* r = mxCreateCellMatrix(1, 7);
    mxSetCell(r, 0, number(mxGetClassID(v)));
    mxSetCell(r, 1, mxCreateString(mxGetClassName(v)));
    mxSetCell(r, 2, number(mxIsSparse(v)));
    mxSetCell(r, 3, number(double(mxGetElementSize(v))));
    mxSetCell(r, 4, number(mxIsSparse(v) ? double(mxGetNzmax(v)) : -1));
    mxSetCell(r, 5, number(mxIsComplex(v)));
    mxSetCell(r, 6, dims);
    plhs[0] = r;
  } else if (cmd == "null_elements") {
    // How many elements of a cell, or field values of a struct, are null.
    double nulls = 0;
    const mwSize n = mxGetNumberOfElements(v);
    if (mxGetClassID(v) == mxCELL_CLASS) {
      for (mwSize k = 0; k < n; ++k) nulls += mxGetCell(v, k) == nullptr;
    } else {
      for (mwSize k = 0; k < n; ++k)
        for (int f = 0; f < mxGetNumberOfFields(v); ++f) nulls += mxGetFieldByNumber(v, k, f) == nullptr;
    }
    plhs[0] = number(nulls);
  } else if (cmd == "data_is_null") {
    plhs[0] = number(mxGetData(v) == nullptr);
  } else if (cmd == "trapped_call") {
    // {status, output or [], whether an output was set}
    const std::string fname = text(prhs[2]);
    mxArray* out[1] = {nullptr};
    mxArray* in[1] = {v};
    mexSetTrapFlag(1);
    const int status = mexCallMATLAB(1, out, 1, in, fname.c_str());
    mexSetTrapFlag(0);
    mxArray* r = mxCreateCellMatrix(1, 3);
    mxSetCell(r, 0, number(status));
    mxSetCell(r, 1, out[0] ? out[0] : mxCreateDoubleMatrix(0, 0, mxREAL));
    mxSetCell(r, 2, number(out[0] != nullptr));
    plhs[0] = r;
  } else if (cmd == "clean_str2func") {
    // str2func run inside an anonymous function, whose workspace holds only
    // its parameter, instead of in the workspace of the MEX file's caller.
    mxArray* wrapperText = mxCreateString("@(nubrel_text__) str2func(nubrel_text__)");
    mxArray* wrapper[1] = {nullptr};
    mexSetTrapFlag(1);
    int status = mexCallMATLAB(1, wrapper, 1, &wrapperText, "str2func");
    mxArray* out[1] = {nullptr};
    if (status == 0) {
      mxArray* in[2] = {wrapper[0], v};
      status = mexCallMATLAB(1, out, 2, in, "feval");
    }
    mexSetTrapFlag(0);
    mxDestroyArray(wrapperText);
    if (wrapper[0]) mxDestroyArray(wrapper[0]);
    plhs[0] = status == 0 ? out[0] : mxCreateDoubleMatrix(0, 0, mxREAL);
  } else if (cmd == "untrapped_call") {
    const std::string fname = text(prhs[2]);
    mxArray* out[1] = {nullptr};
    mxArray* in[1] = {v};
    const int status = mexCallMATLAB(1, out, 1, in, fname.c_str());
    std::printf("probe: untrapped call returned %d\n", status);
    plhs[0] = number(status);
  } else if (cmd == "error_type") {
    // What mexErrMsgTxt throws, as a std::exception handler sees it.
    try {
      mexErrMsgTxt("raised by mexErrMsgTxt");
    } catch (const std::exception& e) {
      std::printf("probe: std::exception %s what=[%s]\n", typeid(e).name(), e.what());
      std::fflush(stdout);
      throw;
    } catch (...) {
      std::printf("probe: not a std::exception\n");
      std::fflush(stdout);
      throw;
    }
  } else if (cmd == "error") {
    mexErrMsgTxt(text(v).c_str());
  } else if (cmd == "error_id") {
    mexErrMsgIdAndTxt(text(prhs[2]).c_str(), "%s", text(v).c_str());
  } else if (cmd == "error_in_handler") {
    // Ending a call with a host error from inside a std::exception handler.
    try {
      throw std::ios_base::failure("stream failed");
    } catch (const std::exception& e) {
      mexErrMsgIdAndTxt("nubrel:mexfile", "%s", e.what());
    }
  } else if (cmd == "escape") {
    throw std::ios_base::failure("escaping the MEX file");
  } else if (cmd == "separate_complex") {
    // {complex double [1+3i 2+4i], complex single [5 6i]} built through
    // mxGetPr/mxGetPi and mxGetData/mxGetImagData.
    mwSize dims[2] = {1, 2};
    mxArray* d = mxCreateNumericArray(2, dims, mxDOUBLE_CLASS, mxCOMPLEX);
    mxGetPr(d)[0] = 1; mxGetPr(d)[1] = 2; mxGetPi(d)[0] = 3; mxGetPi(d)[1] = 4;
    mxArray* f = mxCreateNumericArray(2, dims, mxSINGLE_CLASS, mxCOMPLEX);
    static_cast<float*>(mxGetData(f))[0] = 5;
    static_cast<float*>(mxGetImagData(f))[1] = 6;
    mxArray* r = mxCreateCellMatrix(1, 2);
    mxSetCell(r, 0, d);
    mxSetCell(r, 1, f);
    plhs[0] = r;
  } else if (cmd == "imag_part") {
    // The imaginary part of a complex double or single v, read directly.
    const mwSize n = mxGetNumberOfElements(v);
    mxArray* r = mxCreateDoubleMatrix(1, n, mxREAL);
    for (mwSize k = 0; k < n; ++k)
      mxGetPr(r)[k] = mxIsDouble(v) ? mxGetPi(v)[k] : static_cast<float*>(mxGetImagData(v))[k];
    plhs[0] = r;
  } else if (cmd == "complex_zero_imag") {
    plhs[0] = mxCreateDoubleMatrix(1, 2, mxCOMPLEX);
    mxGetPr(plhs[0])[0] = 1;
    mxGetPr(plhs[0])[1] = 2;
  } else if (cmd == "complex_int16") {
    mwSize dims[2] = {1, 2};
    plhs[0] = mxCreateNumericArray(2, dims, mxINT16_CLASS, mxCOMPLEX);
  } else if (cmd == "sparse_logical") {
    // 3x2 with true at (1,1) and (3,2)
    mxArray* s = mxCreateSparseLogicalMatrix(3, 2, 2);
    mxLogical* val = static_cast<mxLogical*>(mxGetData(s));
    mwIndex* ir = mxGetIr(s);
    mwIndex* jc = mxGetJc(s);
    val[0] = 1; val[1] = 1; ir[0] = 0; ir[1] = 2; jc[0] = 0; jc[1] = 1; jc[2] = 2;
    plhs[0] = s;
  } else if (cmd == "empty_string") {
    plhs[0] = mxCreateString("");
  } else if (cmd == "no_output") {
    // leaves plhs[0] unset
  } else if (cmd == "print") {
    std::cout << "probe: std::cout\n" << std::flush;
    std::printf("probe: printf\n");
    std::fflush(stdout);
    std::cerr << "probe: std::cerr\n";
    mexPrintf("probe: mexPrintf\n");
  } else {
    mexErrMsgTxt("probe: unknown command");
  }
}
