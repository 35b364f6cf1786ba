// The process side of a session: the terminal modes we change and must put
// back, and the signals that end a session. A signal handler only writes
// the signal number to a self-pipe; the wait loop reads it.
#pragma once

#include <termios.h>

namespace vq::kit {

// Puts a terminal in raw mode (no echo, no line editing, no CR/LF mapping,
// no signal keys, no output processing) and puts it back when restored or
// destroyed. Does nothing for a descriptor that is not a terminal.
class RawMode {
 public:
  explicit RawMode(int fd);
  ~RawMode() { restore(); }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  void restore();

 private:
  int fd_;
  bool active_ = false;
  termios saved_{};
};

// SIGHUP, SIGTERM and SIGINT end the session as carrier loss; SIGPIPE is
// ignored (a write to a gone caller returns EPIPE instead).
class SignalWatch {
 public:
  SignalWatch();
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  int fd() const;       // readable when a signal arrived
  int pending() const;  // the signal number that arrived, or 0
};

}  // namespace vq::kit
