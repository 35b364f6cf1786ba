// Starting a session: the drop file, the launch plan, and then the channels
// the plan names. Everything here that the caller must
// not see goes to the sysop on standard output or error.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/error_text.hpp"
#include "kit/dropfile.hpp"
#include "kit/launch_plan.hpp"
#include "kit/od.hpp"
#include "kit/options.hpp"

namespace vq::kit {

namespace {

[[noreturn]] void critical_error(const StartSettings& settings, const std::string& why,
                                 bool stdout_is_caller) {
  // The caller must see none of this: it is for the sysop.
  FILE* out = stdout_is_caller ? stderr : stdout;
  std::fprintf(out, "Critical Error: Unable to read door information (drop) file.\n");
  if (!why.empty()) std::fprintf(out, "%s: %s\n", settings.program.c_str(), why.c_str());
  // Someone trying the door by hand at a terminal, not a host starting it.
  if (::isatty(::fileno(out)) != 0 && ::isatty(0) != 0)
    std::fputs(settings.drop_file_hint.c_str(), out);
  std::fflush(out);
  throw KitEnd{0};
}

bool fd_is_stream(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode));
}

int terminal_rows(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

// Whether two descriptors are the same file, terminal or socket.
bool same_file(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

const Inherited kProcess{
    .is_socket = [](int fd) { return is_open_socket(fd); },
    .is_terminal = [](int fd) { return fd >= 0 && ::isatty(fd) != 0; },
};

// Opens the caller's channel the plan names; where that fails, the plan
// falls back to standard I/O (said on standard error when it matters).
std::unique_ptr<FdChannel> open_caller(LaunchPlan& plan, Poller& poller,
                                       const std::string& program) {
  std::string error;
  switch (plan.line) {
    case LaunchPlan::Line::socket:
      return std::make_unique<FdChannel>(plan.fd, plan.fd, true, poller);
    case LaunchPlan::Line::serial_line:
      if (auto serial = SerialChannel::adopt(plan.fd, plan.speed, poller, error)) return serial;
      std::fprintf(stderr, "%s: %s; using standard I/O\n", program.c_str(), error.c_str());
      use_stdio(plan, kProcess);
      break;
    case LaunchPlan::Line::serial_port:
      if (auto serial = SerialChannel::open(plan.device, plan.speed, poller, error);
          serial && serial->carrier())
        return serial;
      use_stdio(plan, kProcess);
      break;
    case LaunchPlan::Line::standard_io:
      break;
  }
  return std::make_unique<FdChannel>(0, 1, plan.socket_stdout, poller);
}

}  // namespace

std::unique_ptr<Kit> od_init(const StartSettings& settings, Poller& poller) {
  const std::string& program = settings.program;
  const Options& o = settings.options;
  const bool stdout_is_caller = o.stdio || o.socket_fd.has_value() || fd_is_stream(1);

  std::optional<DropInfo> info;
  if (!o.local || o.dropfile) {
    const DropLoad load =
        load_drop_file(o.dropfile ? *o.dropfile : std::string("."), o.node.value_or(1));
    if (!load.info && !o.local) critical_error(settings, load.error, stdout_is_caller);
    info = load.info;
  }
  if (o.directory && ::chdir(o.directory->c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot work in %s: %s\n", program.c_str(), o.directory->c_str(),
                 error_text(errno).c_str());
    throw KitEnd{kExitUsage};
  }

  LaunchPlan plan = plan_launch(o, info, kProcess);
  if (!plan.warning.empty())
    std::fprintf(stderr, "%s: %s\n", program.c_str(), plan.warning.c_str());
  std::unique_ptr<FdChannel> caller = open_caller(plan, poller, program);
  std::unique_ptr<FdChannel> console;
  if (plan.console) console = std::make_unique<FdChannel>(0, 1, false, poller);

  // Standard error is for the sysop. A host that runs the door on the
  // caller's own pty (or hands the caller's socket over as descriptor 2)
  // would put it on the caller's screen, in the middle of a drawn screen:
  // there it goes nowhere instead.
  const bool caller_on_stdio = !plan.local && plan.line == LaunchPlan::Line::standard_io;
  if (!plan.local && (same_file(2, caller->in_fd()) || (caller_on_stdio && same_file(2, 1)))) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 2);
      ::close(null_fd);
    }
  }

  SessionSetup s;
  s.telnet = plan.telnet;
  s.utf8 = plan.utf8;
  s.probe_charset = plan.probe_charset;
  s.mode = plan.mode;
  s.local = plan.local;
  s.status_rows = plan.status_line ? terminal_rows(1) : 0;
  s.user_name = plan.user_name;
  s.location = plan.location;
  s.node = plan.node;
  s.seconds_left = plan.seconds_left.value_or(kMaxSeconds);
  auto kit = std::make_unique<Kit>(
      std::move(s),
      std::make_unique<ProcessIo>(poller, std::move(caller), std::move(console), plan.raw_stdin));
  kit->detect_charset();
  return kit;
}

}  // namespace vq::kit
