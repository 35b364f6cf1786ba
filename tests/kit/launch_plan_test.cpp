// The launch plan as a table: command line, drop file and the descriptors
// the host handed over in; the line, the terminal modes and what the session
// knows of its caller out.
#include "kit/launch_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace vq::kit {
namespace {

using Line = LaunchPlan::Line;

// What the host handed over: which descriptors are sockets, which terminals.
struct Fds {
  // Descriptor numbers the fake host reports as sockets and as terminals; any other number is
  // neither.
  std::set<int> sockets;
  std::set<int> terminals;
  // The lambdas capture copies of the sets, so the returned Inherited does not refer back to this
  // Fds.
  Inherited facts() const {
    return {.is_socket = [s = sockets](int fd) { return s.contains(fd); },
            .is_terminal = [t = terminals](int fd) { return t.contains(fd); }};
  }
};

// Fixed caller details for a DOOR32.SYS-format drop file: node 3, 2700 seconds and avatar mode.
// Only the comm type, handle, COM port and speed vary. Handle -1 with port 0 and speed 0 means
// none was given.
DropInfo drop(CommType comm, int handle = -1, int com_port = 0, long speed = 0) {
  DropInfo d;
  d.format = "DOOR32.SYS";
  d.user_name = "Frostbyte";
  d.location = "Oulu";
  d.node = 3;
  d.seconds_left = 2700;
  d.mode = ScreenMode::avatar;
  d.comm = comm;
  d.handle = handle;
  d.com_port = com_port;
  d.port_speed = speed;
  return d;
}

// The plan's choices in one line, so that one comparison shows all that differs.
std::string describe(const LaunchPlan& p) {
  // Anything other than the first three Line values prints as serial-port.
  const char* line = p.line == Line::standard_io   ? "stdio"
                     : p.line == Line::socket      ? "socket"
                     : p.line == Line::serial_line ? "serial-line"
                                                   : "serial-port";
  std::string out = line;
  // Each part appears only when set: fd non-negative, device non-empty, speed non-zero, flags
  // true. So plain "stdio" means standard I/O with every flag off.
  if (p.fd >= 0) out += " fd=" + std::to_string(p.fd);
  if (!p.device.empty()) out += " " + p.device;
  if (p.speed != 0) out += " @" + std::to_string(p.speed);
  if (p.socket_stdout) out += " socket-stdout";
  if (p.telnet) out += " telnet";
  if (p.local) out += " local";
  if (p.console) out += " console";
  if (p.raw_stdin) out += " raw";
  if (p.status_line) out += " status";
  if (!p.warning.empty()) out += " warn[" + p.warning + "]";
  return out;
}

TEST(LaunchPlan, PicksTheCallersLineAndTheSysopsConsole) {
  struct Case {
    const char* name;
    Options options;  // what the command line said
    std::optional<DropInfo> info;
    Fds fds;
    std::string want;
  };
  // The first set lists sockets, the second terminals.
  const Fds host_pipes{};                        // nothing is a socket or terminal
  const Fds at_terminal{{}, {0, 1}};             // started by hand at a terminal
  const Fds socket5{{5}, {}};                    // the caller's socket, no terminal
  const Fds socket5_at_terminal{{5}, {0, 1}};    // the sysop watches on the terminal
  const Fds socketpair_stdio{{1}, {}};           // a host's socketpair on standard I/O
  const Fds serial7_at_terminal{{}, {0, 1, 7}};  // a serial line on 7, a terminal on 0 and 1
  // A handle is used only if the host reports it as a socket or terminal, otherwise the plan falls
  // back to standard I/O. A bad -H descriptor adds a warning. The console, raw mode and status
  // line appear when the caller is elsewhere and 0 and 1 are terminals. A serial handle of 1
  // counts as standard output. With no handle, COM2 becomes /dev/ttyS1, at 38400 when the file's
  // speed is 0. COM1 at 19200 keeps its rate on /dev/ttyS0.
  const std::vector<Case> cases = {
      {"DOOR32 telnet with an open socket",
       {},
       drop(CommType::telnet, 5),
       socket5,
       "socket fd=5 telnet"},
      {"--raw: the socket carries no telnet",
       {.raw = true},
       drop(CommType::telnet, 5),
       socket5,
       "socket fd=5"},
      {"a handle that is no socket: standard I/O",
       {},
       drop(CommType::telnet, 5),
       host_pipes,
       "stdio"},
      {"local comm type: standard I/O", {}, drop(CommType::local, 0), socket5, "stdio"},
      {"standard output is a socketpair",
       {},
       drop(CommType::local),
       socketpair_stdio,
       "stdio socket-stdout"},
      {"--stdio wins over the drop file's socket",
       {.stdio = true},
       drop(CommType::telnet, 5),
       socket5,
       "stdio"},
      {"-H names the socket",
       {.socket_fd = 5},
       drop(CommType::local),
       socket5,
       "socket fd=5 telnet"},
      {"-H with a descriptor that is no socket",
       {.socket_fd = 6},
       drop(CommType::telnet, 5),
       socket5,
       "stdio warn[descriptor 6 is not an open socket; using standard I/O]"},
      {"a socket caller with a terminal beside: the sysop's console",
       {},
       drop(CommType::telnet, 5),
       socket5_at_terminal,
       "socket fd=5 telnet console raw status"},
      {"a caller on a terminal on standard I/O: no console, raw mode",
       {},
       drop(CommType::local),
       at_terminal,
       "stdio raw"},
      {"a serial line the host left open",
       {},
       drop(CommType::serial, 7, 1, 57600),
       serial7_at_terminal,
       "serial-line fd=7 @57600 console raw status"},
      {"a serial handle of 1 is standard output, not a line",
       {},
       drop(CommType::serial, 1, 0, 57600),
       serial7_at_terminal,
       "stdio raw"},
      {"COM2: in an older format: the port to open",
       {},
       drop(CommType::serial, -1, 2, 0),
       host_pipes,
       "serial-port /dev/ttyS1 @38400"},
      {"COM1: at the rate the file gives",
       {},
       drop(CommType::serial, -1, 1, 19200),
       host_pipes,
       "serial-port /dev/ttyS0 @19200"},
      {"--local: this terminal, no drop file",
       {.local = true},
       std::nullopt,
       at_terminal,
       "stdio local raw status"},
      {"--local on a socketpair stays a plain descriptor",
       {.local = true},
       std::nullopt,
       socketpair_stdio,
       "stdio local status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the options, the optional drop file and the descriptor facts decide the plan.
    EXPECT_EQ(describe(plan_launch(c.options, c.info, c.fds.facts())), c.want);
  }
}

TEST(LaunchPlan, FallingBackToStandardIoDropsTheConsole) {
  const Fds serial7_at_terminal{{}, {0, 1, 7}};
  LaunchPlan p =
      plan_launch(Options{}, drop(CommType::serial, 7, 1, 57600), serial7_at_terminal.facts());
  // ASSERT stops the test here, because the fallback check below is meaningless if the starting
  // plan differs.
  ASSERT_EQ(describe(p), "serial-line fd=7 @57600 console raw status");
  // use_stdio changes the plan in place. The serial line, its speed, the console and the status
  // line go, while raw stays because descriptor 0 is a terminal.
  use_stdio(p, serial7_at_terminal.facts());
  // The caller is now where the console would have been.
  EXPECT_EQ(describe(p), "stdio raw");
}

// Each case gives the expected user, node, time limit (empty means unlimited), screen mode, UTF-8
// output and whether the charset is probed.
TEST(LaunchPlan, WhatTheSessionKnowsOfItsCaller) {
  struct Case {
    const char* name;
    Options options;  // what the command line said
    std::optional<DropInfo> info;
    std::string user;
    int node;
    std::optional<long> seconds;
    ScreenMode mode;
    bool utf8;
    bool probe;
  };
  DropInfo unlimited = drop(CommType::local);
  unlimited.seconds_left = -1;
  DropInfo none_left = drop(CommType::local);
  none_left.seconds_left = 0;
  DropInfo unreadable = drop(CommType::local);
  // An empty seconds_left stands for a time the drop file did not give readably; it ends up
  // unlimited.
  unreadable.seconds_left.reset();
  unreadable.node = 0;
  DropInfo absurd = drop(CommType::local);
  absurd.seconds_left = 10L * 24 * 60 * 60;  // the session caps it
  // Identical to drop(CommType::local); the case below pairs it with a drop-file path and --local.
  DropInfo with_name = drop(CommType::local);
  // --local without a drop file gives "Sysop", node 1, no limit, ANSI and UTF-8. With a drop file
  // it keeps the file's name, node and time, but the mode still becomes ANSI over the file's
  // avatar. Giving any charset turns the probe off. Node 0 becomes 1, and a negative time becomes
  // empty while 0 stays 0.
  const std::vector<Case> cases = {
      {"as the drop file says; the charset asked",
       {},
       drop(CommType::local),
       "Frostbyte",
       3,
       2700,
       ScreenMode::avatar,
       false,
       true},
      {"-n wins over the file's node",
       {.node = 7},
       drop(CommType::local),
       "Frostbyte",
       7,
       2700,
       ScreenMode::avatar,
       false,
       true},
      {"negative time is unlimited",
       {},
       unlimited,
       "Frostbyte",
       3,
       std::nullopt,
       ScreenMode::avatar,
       false,
       true},
      {"no time left is no time left",
       {},
       none_left,
       "Frostbyte",
       3,
       0,
       ScreenMode::avatar,
       false,
       true},
      {"an unreadable time is unlimited, node 0 is node 1",
       {},
       unreadable,
       "Frostbyte",
       1,
       std::nullopt,
       ScreenMode::avatar,
       false,
       true},
      {"an absurd time goes to the session as written",
       {},
       absurd,
       "Frostbyte",
       3,
       10L * 24 * 60 * 60,
       ScreenMode::avatar,
       false,
       true},
      {"--charset cp437: no question",
       {.charset = Charset::cp437},
       drop(CommType::local),
       "Frostbyte",
       3,
       2700,
       ScreenMode::avatar,
       false,
       false},
      {"--utf8",
       {.charset = Charset::utf8},
       drop(CommType::local),
       "Frostbyte",
       3,
       2700,
       ScreenMode::avatar,
       true,
       false},
      {"--local: the sysop, UTF-8, ANSI, no limit",
       {.local = true},
       std::nullopt,
       "Sysop",
       1,
       std::nullopt,
       ScreenMode::ansi,
       true,
       false},
      {"--local with a drop file keeps its name",
       {.dropfile = "x", .local = true},
       with_name,
       "Frostbyte",
       3,
       2700,
       ScreenMode::ansi,
       true,
       false},
  };
  // No sockets or terminals, so these cases test only what is known of the caller, not the line
  // choice.
  const Fds none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchPlan p = plan_launch(c.options, c.info, none.facts());
    EXPECT_EQ(p.user_name, c.user);
    EXPECT_EQ(p.node, c.node);
    EXPECT_EQ(p.seconds_left, c.seconds);
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.utf8, c.utf8);
    EXPECT_EQ(p.probe_charset, c.probe);
  }
}

}  // namespace
}  // namespace vq::kit
