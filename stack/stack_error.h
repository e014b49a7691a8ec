// The error that push and pop carry up to their outermost call, where the
// stack is put in order and the error is handed to the host. It does not
// derive from std::exception, so no handler for the standard family sees it.
#ifndef NUBREL_STACK_STACK_ERROR_H
#define NUBREL_STACK_STACK_ERROR_H

#include <string>
#include <utility>

#include "mex.h"

namespace nubrel {

struct StackError {
  const char* identifier;  // nullptr: an error without identifier
  std::string text;
};

[[noreturn]] inline void failWith(const char* identifier, std::string text) {
  throw StackError{identifier, std::move(text)};
}

// The identifier of every push and pop error that has one.
constexpr const char* kErrorId = "nubrel:mexfile";

struct ArrayDeleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};

}  // namespace nubrel

#endif  // NUBREL_STACK_STACK_ERROR_H
