// The stack behind nubrel_store: the value count, the four stream roles that
// records are written to and read from, and their provider. Push and pop
// hand the records to the writer and reader (record_writer.h,
// record_reader.h) and the errors to the host.
//
// How the front end (stack/, gateway/, host/) reports (the layers' rules in
// host/lines.h):
// - An error that ends a call goes to the host through
//   nubrel::host::raiseError (host/mex_host.h), in one of two styles:
//     mexErrMsgTxt, without identifier: the gateway's argument and mode
//       errors, and a type id without the magic cookie on pop;
//     mexErrMsgIdAndTxt with nubrel::kErrorId ("nubrel:mexfile"): every
//       other error of push and pop (refused values, stack underrun, failed
//       creation calls) and the gateway's failure to create its output.
//   A stream failure is the third kind: the exception mask set here makes a
//   failing stream operation throw std::ios_base::failure; push and pop let
//   it pass, and the gateway writes its "error: nubrel_store: exception:"
//   line and ends the call with a host error carrying kErrorId and the
//   exception's text. The host's interrupt passes untouched.
// - Every push and pop is all or nothing. At its start the stack marks
//   where it began (the top and the count); a failure that the call sees
//   (its own errors, a std::exception, the host's error unwinding through
//   it) frees the arrays it made and puts the top and the count back before
//   it is reported. A call that the host ends without unwinding (MATLAB's
//   errors and out of memory inside host calls) leaves the mark open; the
//   next call finds it and puts the stack back first, with a warning line.
// - Lines, all through the sink of host/lines.h: the front end's own lines
//   (lifecycle, refused streams, failed host calls, start-up settings) to
//   nubrel::host::out(), standard output's; the gateway's lines about a
//   failing call (unknown mode, caught exception) to nubrel::host::err(),
//   standard error's; the I/O library's lines to *VELM::logStream, standard
//   error unless replaced (the MEX file points it at err()).
//
// Threading: none of this locks; the host calls one MEX function at a time on
// one thread, and every object here is used only from there.
#ifndef NUBREL_STACK_NUBRELMEXSTACK_H
#define NUBREL_STACK_NUBRELMEXSTACK_H

#include <cstdint>
#include <ios>
#include <iosfwd>

#include "mex.h"
#include "stack/NubrelFile.h"
#include "stack/CallArrays.h"

// Supplies the iostream of each stream role (0 type ids, 1 dimension counts,
// 2 sizes, 3 data). The provider does not own the streams.
class NubrelStackIOStreams {
 public:
  NubrelStackIOStreams() = default;
  NubrelStackIOStreams(const NubrelStackIOStreams&) = delete;
  NubrelStackIOStreams& operator=(const NubrelStackIOStreams&) = delete;
  virtual ~NubrelStackIOStreams() = default;

  // The stream for `role` (0 to 3); may be nullptr when there is none.
  virtual std::iostream* getStream(int role) = 0;
};

// Hands out one stream for every role, so that all items of a record lie one
// after another in that stream.
class NubrelStackIOStreamsOneStream final : public NubrelStackIOStreams {
 public:
  // `stream` is borrowed and may be nullptr.
  explicit NubrelStackIOStreamsOneStream(std::iostream* stream) : stream_(stream) {}

  // The constructor's stream, whatever the role.
  std::iostream* getStream(int role) override;

 private:
  std::iostream* stream_;
};

class NubrelMexStack {
 public:
  static constexpr int kTypeRole = 0;
  static constexpr int kDimCountRole = 1;
  static constexpr int kSizeRole = 2;
  static constexpr int kDataRole = 3;
  static constexpr int kRoleCount = 4;

  // Takes the stream of `file` (borrowed, may be nullptr: then there is no
  // stream) for all four roles. At verbosity != 0 writes "Creating
  // NubrelMexStack" to standard output. When the data stream is missing or
  // not good, writes "error: stack save stream is not good" and stays in the
  // refused state (no exception masks are set; the gateway then refuses every
  // call). Otherwise sets the exception mask to bad|fail on the file's stream
  // and on each role, so that every failing stream operation from now on
  // throws std::ios_base::failure. Never throws.
  NubrelMexStack(NubrelFile* file, int verbosity);
  NubrelMexStack(const NubrelMexStack&) = delete;
  NubrelMexStack& operator=(const NubrelMexStack&) = delete;
  // At verbosity != 0 writes "Destroying NubrelMexStack". Neither flushes nor
  // closes the streams, and leaves the file alone.
  ~NubrelMexStack();

  // Appends the record of `value` (never nullptr) at the top of the stack and
  // returns the count, or 0 when `value` was stored through its struct
  // conversion ("toStruct"), which still adds one to the count.
  // A refused value (unsupported class, failed conversion or one that gives
  // anything but a struct naming its rebuild function in "nubrel_cname", a
  // struct whose "nubrel_cname" is not a text, failed "func2str", a handle
  // whose text "str2func" cannot rebuild, nesting too deep) ends the call
  // with a host error carrying kErrorId, after the stack has been put back exactly as it was:
  // both stream positions at the old top, the count unchanged. Any other
  // failure on the way (bad_alloc, the host's error, interrupt or exit, an
  // interrupt pending at the end) puts the stack back the same way and
  // passes on. A stream failure throws
  // std::ios_base::failure and leaves the stream failed.
  // `destroyOnFailure` (may be nullptr): an array of the caller's, the
  // call's output, that a failed push destroys with its own arrays.
  std::uint64_t push(const mxArray* value, mxArray* destroyOnFailure = nullptr);

  // Removes the topmost record and returns the value rebuilt from it, owned
  // by the caller. A struct whose rebuild function fails, or whose
  // "nubrel_cname" is not a text, comes back as the struct, after a warning
  // line; a handle that "str2func" cannot rebuild comes back as its text,
  // after a warning line. Every other failure leaves the value on the
  // stack: the arrays made so far are freed, the top and the count are put
  // back, then the failure is reported (a host error for a damaged record
  // or a failed creation; anything else passes on). When the bytes below
  // the popped record are not a record, the stack is refused from then on.
  // On an empty stack the first backward seek fails and throws
  // std::ios_base::failure, leaving the stream failed.
  mxArray* pop();

  // Puts the stack back as it was before a push or pop that the host ended
  // without unwinding, with a warning line on standard output; nothing when
  // the last call finished. Push and pop do it first; the gateway does it at
  // the start of every call.
  void repairUnfinishedCall();

  // The values stored, as seen between calls.
  std::uint64_t count() const { return count_; }
  void setCount(std::uint64_t count) { count_ = count; }

  // The stream of `role` (0 to 3); nullptr when there is none.
  std::iostream* roleStream(int role) const;
  // Role 3, whose state and positions stand for the whole stack.
  std::iostream* dataStream() const { return dataStream_; }

  // True when the stack cannot be used: a role without a stream, a data
  // stream with any state flag set (bad, fail or end-of-file), or records
  // that no longer parse.
  bool refused() const;

  NubrelFile* file() const { return file_; }
  int verbosity() const { return verbosity_; }

 private:
  bool hasEveryRole() const;
  // Repairs an unfinished call, then marks the top and the count.
  void beginCall();
  // The top and the count of the mark, unless the stream has failed.
  void putBack();
  // Runs `body` (the push or pop after beginCall) all or nothing: its
  // result once the call's leftover arrays are released and the mark is
  // closed; on a failure the arrays released, the stack put back, then the
  // failure reported (StackError) or passed on.
  template <typename Body>
  auto atomically(Body body) -> decltype(body());
  // Inside a handler for a failure that passes on: the arrays released (or
  // forgotten, when the host frees them), the stack put back, the mark closed.
  void failInHandler(bool hostFreesArrays = false);

  // Where the running push or pop began.
  struct CallMark {
    bool open = false;
    std::streampos top = 0;
    std::uint64_t count = 0;
  };

  NubrelFile* file_;
  NubrelStackIOStreams* streams_;
  std::iostream* typeStream_;
  std::iostream* dimCountStream_;
  std::iostream* sizeStream_;
  std::iostream* dataStream_;
  std::uint64_t count_;
  int verbosity_;
  bool damaged_;
  CallMark mark_;
  nubrel::CallArrays arrays_;
};

#endif  // NUBREL_STACK_NUBRELMEXSTACK_H
