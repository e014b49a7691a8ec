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
// The host takes mexPrintf only inside a MEX call or an exit handler: the
// lines of the load (static construction) are held and handed on at the
// first call; the lines of the unload come from the exit handler that the
// first call registers (mexAtExit), which tears the stack down while the
// host still shows text. A file that is cleared without ever being called
// writes its held lines and its unload lines to the standard streams as
// they are then. No buffer of the host's streams is ever kept, so a load
// inside Octave's evalc, help or which and a clear later are safe.
// In the command window every line keeps its text, and the lines of both
// streams keep the order in which they were written.
#ifndef NUBREL_HOST_OUTPUTROUTING_H
#define NUBREL_HOST_OUTPUTROUTING_H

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
  // held lines go and registers `atUnload` (which must tear down what
  // prints) as the host's exit handler. Cheap once decided.
  void beforeCall(void (*atUnload)()) noexcept;

  // Called at the end of the exit handler: the host's command window takes
  // no more lines; what comes later goes to the standard streams.
  void afterUnload() noexcept;

 private:
  bool decided_ = false;
};

}  // namespace host
}  // namespace nubrel

#endif  // NUBREL_HOST_OUTPUTROUTING_H
