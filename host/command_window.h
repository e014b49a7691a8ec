// Where the lines the system prints go. Every line of the front end
// (host/lines.h) and of the I/O library (VELM's log stream) reaches the user
// where the host shows text, and only while the host takes it:
// - MATLAB: its command window, through mexPrintf (the desktop shows
//   neither standard output nor standard error).
// - The stand-in host: the command window when it says it has one
//   (mexhostHasCommandWindow, its strict mode), else standard output and
//   standard error.
// - GNU Octave: the command window when its GUI runs (isguirunning() at the
//   first MEX call), else standard output and standard error.
// Octave is asked at the first call: until then the lines are held, and
// lines still held when the MEX file is cleared go to the standard streams
// as they are then. No buffer of the host's streams is ever kept.
// In the command window every line keeps its text, and the lines of both
// streams keep the order in which they were written.
#ifndef NUBREL_HOST_COMMAND_WINDOW_H
#define NUBREL_HOST_COMMAND_WINDOW_H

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

  // Called at the start of every MEX call: the first one decides where the
  // held lines go. `atUnload` tears down what prints. Cheap once decided.
  void beforeCall(void (*atUnload)()) noexcept;

  // Called once what prints is torn down: what comes later goes to the
  // standard streams.
  void afterUnload() noexcept;

 private:
  bool decided_ = false;
};

}  // namespace host
}  // namespace nubrel

#endif  // NUBREL_HOST_COMMAND_WINDOW_H
