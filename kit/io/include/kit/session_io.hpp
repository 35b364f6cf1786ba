// What a session's loop needs from the outside world, and nothing more: the
// time, the caller's channel, the sysop's console beside it, one wait on
// both, and whether a signal asked the session to end. The loop knows no
// descriptor; a test hands it channels in memory and a fake clock.
#pragma once

#include <memory>

#include "kit/channel.hpp"
#include "kit/clock.hpp"
#include "kit/poller.hpp"
#include "kit/terminal.hpp"

namespace vq::kit {

// What a wait found: input on the caller's channel, on the console's.
struct Ready {
  bool caller = false;
  bool console = false;
};

class SessionIo {
 public:
  virtual ~SessionIo() = default;
  virtual Clock& clock() = 0;
  virtual Channel* caller() = 0;   // none only in tests of the loop itself
  virtual Channel* console() = 0;  // the sysop's terminal beside a remote caller; none when gone
  // The console went away; the caller goes on without it.
  virtual void drop_console() = 0;
  // Sleeps until there is input on either channel, a signal came, or the
  // clock reaches `deadline`.
  virtual Ready wait(Millis deadline) = 0;
  // Sleeps until a signal came or the clock reaches `deadline`; input waits.
  virtual void sleep(Millis deadline) = 0;
  // A signal (hang-up, terminate, interrupt) asked the session to end.
  virtual bool interrupted() = 0;
  // Puts the terminal the session changed back as it was.
  virtual void restore_terminal() = 0;
};

// The real process: descriptor channels, the signals that end a session,
// and raw mode on standard input when asked. Created before the session
// and gone with it, so the signal handlers go with the session too.
class ProcessIo final : public SessionIo {
 public:
  // `caller` and `console` (may be null) wait through `poller`; their
  // writes end early when a signal arrives.
  ProcessIo(Poller& poller, std::unique_ptr<FdChannel> caller, std::unique_ptr<FdChannel> console,
            bool raw_stdin);
  Clock& clock() override { return poller_.clock(); }
  Channel* caller() override { return caller_.get(); }
  Channel* console() override { return console_.get(); }
  void drop_console() override { console_.reset(); }
  Ready wait(Millis deadline) override;
  void sleep(Millis deadline) override;
  bool interrupted() override { return signals_.pending() != 0; }
  void restore_terminal() override { raw_.restore(); }

 private:
  Poller& poller_;
  SignalWatch signals_;
  RawMode raw_;
  std::unique_ptr<FdChannel> caller_;
  std::unique_ptr<FdChannel> console_;
};

}  // namespace vq::kit
