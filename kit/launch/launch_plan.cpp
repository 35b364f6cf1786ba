// The launch plan: which channel, which terminal modes, what the session
// knows about its caller.
#include "kit/launch_plan.hpp"

namespace vq::kit {

namespace {

// Negative values are a host's way of writing "unlimited". 0 is no time
// left, whatever the channel: only a local session, which reads no drop file, is a
// session without a limit.
std::optional<long> time_allowed(const DropInfo& info) {
  if (!info.seconds_left || *info.seconds_left < 0) return std::nullopt;
  return info.seconds_left;
}

}  // namespace

void use_stdio(LaunchPlan& p, const Inherited& facts) {
  p.line = LaunchPlan::Line::standard_io;
  p.fd = -1;
  p.device.clear();
  p.speed = 0;
  p.socket_stdout = facts.is_socket(1);
  p.telnet = false;
  p.raw_stdin = facts.is_terminal(0);
  // The caller is where a console would be.
  p.console = false;
  p.status_line = false;
}

LaunchPlan plan_launch(const Options& o, const std::optional<DropInfo>& info,
                       const Inherited& facts) {
  LaunchPlan p;
  if (info) {
    p.user_name = info->user_name;
    p.location = info->location;
    p.node = info->node > 0 ? info->node : 1;
    p.mode = info->mode;
    p.seconds_left = time_allowed(*info);
  }
  if (o.node && *o.node > 0) p.node = *o.node;
  p.utf8 = o.charset == Charset::utf8;
  p.probe_charset = o.charset == Charset::automatic;

  if (o.local) {
    p.line = LaunchPlan::Line::standard_io;
    p.local = true;
    p.utf8 = true;  // the sysop's own terminal on Linux
    p.probe_charset = false;
    p.mode = ScreenMode::ansi;
    p.raw_stdin = facts.is_terminal(0);
    if (p.user_name.empty()) p.user_name = "Sysop";
    p.status_line = true;
    return p;
  }
  if (o.stdio) {
    use_stdio(p, facts);
  } else if (o.socket_fd) {
    if (facts.is_socket(*o.socket_fd)) {
      p.line = LaunchPlan::Line::socket;
      p.fd = *o.socket_fd;
      p.telnet = !o.raw;
    } else {
      p.warning = "descriptor " + std::to_string(*o.socket_fd) +
                  " is not an open socket; using standard I/O";
      use_stdio(p, facts);
    }
  } else if (info->comm == CommType::telnet && facts.is_socket(info->handle)) {
    p.line = LaunchPlan::Line::socket;
    p.fd = info->handle;
    p.telnet = !o.raw;
  } else if (info->comm == CommType::serial && info->handle > 2 &&
             facts.is_terminal(info->handle)) {
    // A serial line the host opened and left to us (hosts write 1 for
    // standard output here too, hence the handle above 2).
    p.line = LaunchPlan::Line::serial_line;
    p.fd = info->handle;
    p.speed = info->port_speed;
  } else if (info->comm == CommType::serial && info->com_port > 0) {
    // A port with no carrier at start has no caller on it: hosts that bridge
    // callers to standard I/O still write COMn: into the older formats.
    p.line = LaunchPlan::Line::serial_port;
    p.device = "/dev/ttyS" + std::to_string(info->com_port - 1);
    p.speed = info->port_speed > 0 ? info->port_speed : 38400;
  } else {
    use_stdio(p, facts);
  }
  // The sysop's console: a terminal on standard input and output while the
  // caller is elsewhere (a socket or serial line sits above descriptor 2).
  if (p.line != LaunchPlan::Line::standard_io && facts.is_terminal(0) && facts.is_terminal(1)) {
    p.console = true;
    p.raw_stdin = true;
    p.status_line = true;
  }
  return p;
}

}  // namespace vq::kit
