/* The matrix API of the MATLAB stand-in: separate real and imaginary storage,
 * 64-bit sizes and indices, 2-byte characters. Semantics follow MATLAB's
 * public documentation of each call. Where the stand-in fixes what MATLAB
 * leaves open:
 * - Creation calls return null when memory runs out, when the element or byte
 *   count overflows, or when one request exceeds mexhost::allocationLimit();
 *   they never throw and never end the MEX call (in strict mode they end it,
 *   as MATLAB's do: mexhost.h).
 * - Dimensions: fewer than 2 are padded with 1, trailing 1s beyond the second
 *   are dropped. Data pointers are null for arrays without elements.
 * - Text is one byte per character (ISO-8859-1): mxCreateString widens each
 *   byte; mxGetString and mxArrayToString give '?' for characters above 255.
 * - Misuse that would crash or corrupt MATLAB (a null or destroyed array, an
 *   index out of range, putting an array into two containers, destroying or
 *   changing an input of the MEX call) is not carried out; inside a call made
 *   through mexhost::MexFile it is recorded and fails that call, outside one
 *   it aborts the process with a line on standard error.
 * - mxSetCell and mxSetFieldByNumber destroy the value they replace;
 *   mxDestroyArray of an element first detaches it from its container.
 * Calls are made from one thread at a time, like MATLAB's. */
#ifndef MEXHOST_MATRIX_H
#define MEXHOST_MATRIX_H

#include <stddef.h>
#include <stdint.h>

/* The stand-in is a shared library built with hidden visibility; every call
 * of this API is exported (and a MEX file sees the declarations as external). */
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;
typedef ptrdiff_t mwSignedIndex;
typedef char16_t mxChar;
typedef bool mxLogical;

typedef enum {
  mxUNKNOWN_CLASS = 0,
  mxCELL_CLASS = 1,
  mxSTRUCT_CLASS = 2,
  mxLOGICAL_CLASS = 3,
  mxCHAR_CLASS = 4,
  mxVOID_CLASS = 5,
  mxDOUBLE_CLASS = 6,
  mxSINGLE_CLASS = 7,
  mxINT8_CLASS = 8,
  mxUINT8_CLASS = 9,
  mxINT16_CLASS = 10,
  mxUINT16_CLASS = 11,
  mxINT32_CLASS = 12,
  mxUINT32_CLASS = 13,
  mxINT64_CLASS = 14,
  mxUINT64_CLASS = 15,
  mxFUNCTION_CLASS = 16,
  mxOPAQUE_CLASS = 17,
  mxOBJECT_CLASS = 18,
  /* Not a class: widens the enumeration so that any class number an object
   * may carry (also one with bits beyond 0x1FFF) is a valid mxClassID. */
  mxCLASS_NUMBER_MAX = 0x7FFFFFFF
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Inspecting */
mxClassID mxGetClassID(const mxArray* a);
const char* mxGetClassName(const mxArray* a);
bool mxIsDouble(const mxArray* a);
bool mxIsSingle(const mxArray* a);
bool mxIsComplex(const mxArray* a);
bool mxIsSparse(const mxArray* a);
bool mxIsLogical(const mxArray* a);
bool mxIsChar(const mxArray* a);
bool mxIsCell(const mxArray* a);
bool mxIsStruct(const mxArray* a);
bool mxIsNumeric(const mxArray* a);
bool mxIsEmpty(const mxArray* a);
size_t mxGetM(const mxArray* a);
size_t mxGetN(const mxArray* a);
mwSize mxGetNumberOfDimensions(const mxArray* a);
const mwSize* mxGetDimensions(const mxArray* a);
size_t mxGetNumberOfElements(const mxArray* a);
size_t mxGetElementSize(const mxArray* a);
void* mxGetData(const mxArray* a);
void* mxGetImagData(const mxArray* a);
double* mxGetPr(const mxArray* a);
double* mxGetPi(const mxArray* a);
double mxGetScalar(const mxArray* a);
mxLogical* mxGetLogicals(const mxArray* a);
mxChar* mxGetChars(const mxArray* a);
mwSize mxGetNzmax(const mxArray* a);
mwIndex* mxGetIr(const mxArray* a);
mwIndex* mxGetJc(const mxArray* a);
mxArray* mxGetCell(const mxArray* a, mwIndex i);
int mxGetNumberOfFields(const mxArray* a);
const char* mxGetFieldNameByNumber(const mxArray* a, int field);
int mxGetFieldNumber(const mxArray* a, const char* name);
mxArray* mxGetFieldByNumber(const mxArray* a, mwIndex element, int field);
mxArray* mxGetField(const mxArray* a, mwIndex element, const char* name);
int mxGetString(const mxArray* a, char* buffer, mwSize size);
char* mxArrayToString(const mxArray* a);

/* Memory */
void* mxMalloc(size_t n);
void* mxCalloc(size_t n, size_t size);
void mxFree(void* p);

/* Creating */
mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity complexity);
mxArray* mxCreateDoubleScalar(double value);
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity complexity);
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid,
                              mxComplexity complexity);
mxArray* mxCreateLogicalArray(mwSize ndim, const mwSize* dims);
mxArray* mxCreateLogicalScalar(mxLogical value);
mxArray* mxCreateCharArray(mwSize ndim, const mwSize* dims);
mxArray* mxCreateString(const char* text);
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity complexity);
mxArray* mxCreateSparseLogicalMatrix(mwSize m, mwSize n, mwSize nzmax);
mxArray* mxCreateCellArray(mwSize ndim, const mwSize* dims);
mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
mxArray* mxCreateStructArray(mwSize ndim, const mwSize* dims, int nfields, const char** names);
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** names);
mxArray* mxDuplicateArray(const mxArray* a);
void mxSetCell(mxArray* a, mwIndex i, mxArray* value);
void mxSetFieldByNumber(mxArray* a, mwIndex element, int field, mxArray* value);
void mxSetField(mxArray* a, mwIndex element, const char* name, mxArray* value);
int mxAddField(mxArray* a, const char* name);
void mxDestroyArray(mxArray* a);

/* Further calls of MATLAB's matrix API. */
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n);
bool mxIsClass(const mxArray* a, const char* className);
void mxRemoveField(mxArray* a, int field);
/* A copy of property `name` of element `index` of an object, owned by the
 * caller; null when there is no such property or element. */
mxArray* mxGetProperty(const mxArray* a, mwIndex index, const char* name);

#ifdef __cplusplus
}
#endif

#pragma GCC visibility pop

#endif /* MEXHOST_MATRIX_H */
