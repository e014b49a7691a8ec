// The error that push and pop carry up to their outermost call, where the
// stack is put in order and the error is handed to the host. It does not
// derive from std::exception, so no handler for the standard family sees it.
#ifndef NUBREL_STACK_STACKERROR_H
#define NUBREL_STACK_STACKERROR_H

#include <string>
#include <utility>

namespace nubrel {

struct StackError {
  const char* identifier;  // nullptr: an error without identifier
  std::string text;
  // The records below the top no longer parse: the stack must be refused.
  bool damaged = false;
};

// The identifier of every push and pop error that has one.
constexpr const char* kErrorId = "nubrel:mexfile";

[[noreturn]] inline void failWith(const char* identifier, std::string text) {
  throw StackError{identifier, std::move(text)};
}

[[noreturn]] inline void failDamaged(std::string text) {
  throw StackError{kErrorId, std::move(text), true};
}

}  // namespace nubrel

#endif  // NUBREL_STACK_STACKERROR_H
