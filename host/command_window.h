// Where the lines the system prints go. Every line of the front end
// (std::cout, std::cerr) and of the I/O library (VELM's log stream) reaches
// the user where the host shows text:
// - MATLAB: always its command window, through mexPrintf (the desktop shows
//   neither standard output nor standard error).
// - The stand-in host: the command window when it says it has one
//   (mexhostHasCommandWindow, its strict mode), else standard output and
//   standard error as they are.
// - GNU Octave: the command window when its GUI runs (isguirunning() at the
//   first MEX call), else standard output and standard error. Until that
//   first call the lines are held, then given to the chosen place in their
//   order; lines still held when the MEX file is cleared go to the streams.
// In the command window every line keeps its text, and the lines of both
// streams keep the order in which they were written.
#ifndef NUBREL_HOST_COMMAND_WINDOW_H
#define NUBREL_HOST_COMMAND_WINDOW_H

#include <memory>

namespace nubrel {
namespace host {

// Routes the lines for its lifetime: a static object of the MEX file, built
// before every object that prints and destroyed after them. Construction
// and destruction never throw. Calls come from the host's thread.
class OutputRouting {
 public:
  OutputRouting() noexcept;
  ~OutputRouting();
  OutputRouting(const OutputRouting&) = delete;
  OutputRouting& operator=(const OutputRouting&) = delete;

  // Called at the start of every MEX call: the first one decides where
  // held lines go (Octave). Cheap once decided.
  void beforeCall() noexcept;

  // True while lines go to the command window.
  bool toCommandWindow() const noexcept;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace host
}  // namespace nubrel

#endif  // NUBREL_HOST_COMMAND_WINDOW_H
