// The launch plan: what the command line and the drop file, together with a
// few facts about the descriptors the host handed over, say the session is
// to open and how it is to run. Pure: the facts come in as answers, so every
// combination can be tried in a table; od_init finds the facts and carries
// the plan out.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kit/dropfile.hpp"
#include "kit/options.hpp"

namespace vq::kit {

// What the process inherited, as far as the plan needs to know.
struct Inherited {
  std::function<bool(int)> is_socket;    // an open socket
  std::function<bool(int)> is_terminal;  // an open terminal
};

struct LaunchPlan {
  // Where the caller is.
  enum class Line {
    standard_io,  // standard input and output
    socket,       // an inherited socket, `fd`
    serial_line,  // a serial line the host left open on `fd`
    serial_port,  // a serial port to open, `device`, when it has carrier
  };
  Line line = Line::standard_io;
  int fd = -1;
  std::string device;
  long speed = 0;              // serial: the rate to run the line at
  bool socket_stdout = false;  // standard_io: standard output is a socket (a host's socketpair)
  bool telnet = false;
  // Said on standard error before the session starts (a channel that could
  // not be used; standard I/O is used instead).
  std::string warning;

  bool local = false;        // the sysop is the caller, on this terminal
  bool console = false;      // the sysop's console on standard I/O, unless the caller ends up there
  bool raw_stdin = false;    // a terminal on standard input goes into raw mode
  bool status_line = false;  // the status line goes below the 24 rows when the terminal has room

  bool utf8 = false;
  bool probe_charset = false;
  ScreenMode mode = ScreenMode::ansi;
  std::string user_name;
  std::string location;
  int node = 1;
  std::optional<long> seconds_left;  // none: no limit
};

// `info` is the drop file read (none only for a local session). `facts` answers for
// the descriptors the plan looks at.
LaunchPlan plan_launch(const Options& options, const std::optional<DropInfo>& info,
                       const Inherited& facts);

// The plan changed to standard input and output, for a line that could not
// be opened after all (a serial port without carrier, a line that will not
// take its settings).
void use_stdio(LaunchPlan& plan, const Inherited& facts);

}  // namespace vq::kit
