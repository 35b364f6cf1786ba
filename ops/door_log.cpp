// The log's lines and their writing: the file is opened for each line, so a
// log moved away by a rotation is made again at its name.
#include "ops/door_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kit/cp437.hpp"
#include "list/beside.hpp"

namespace vq::ops {

namespace {

// UTF-8 for a text file, control bytes as "?".
void append_clean(std::string_view text, std::string& out) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 32 || c == 127)
      out += '?';
    else
      out.append(kit::cp437_to_utf8(c));
  }
}

// A record's line without its CR LF.
std::string_view without_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string log_line(std::time_t when, int node, std::string_view caller, std::string_view what,
                     std::string_view text) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  if (std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) stamp[0] = 0;
  std::string out = stamp;
  out += "\tnode " + std::to_string(node) + "\t";
  append_clean(caller, out);
  out += '\t';
  append_clean(what, out);
  out += '\t';
  append_clean(text, out);
  out += '\n';
  return out;
}

void DoorLog::added(const list::Record& record) {
  append("added", without_line_end(record.line()));
}

void DoorLog::problem(std::string_view text) { append("problem", text); }

void DoorLog::append(std::string_view what, std::string_view text) {
  if (!on()) return;
  const std::string line = log_line(std::time(nullptr), node_, caller_, what, text);
  list::Error why;
  // Never through a link, never a FIFO or a device (a FIFO nobody reads
  // would hang the door): the log may lie in a folder others write to.
  const int fd = list::open_beside_append(path_, 0666, why);
  // What stands at the log's name is not a log: the reason says what to do.
  const bool refused = fd < 0 && (why.err == ELOOP || why.err == EINVAL);
  if (fd >= 0) {
    // O_APPEND and a single write: the line lands whole at the end, even
    // with other nodes writing to the same log.
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      why = {path_, errno};
    else if (static_cast<std::size_t>(n) != line.size())
      why = {path_, 0, "the line was cut short"};
    if (::close(fd) != 0 && why.empty()) why = {path_, errno};
  }
  if (why.empty() || told_) return;
  told_ = true;
  if (refused)
    std::fprintf(stderr, "velloquard: cannot write the log: %s; callers can still add entries\n",
                 why.text().c_str());
  else
    std::fprintf(stderr,
                 "velloquard: %s: cannot write the log (%s); callers can still add entries\n",
                 path_.c_str(), why.reason().c_str());
  std::fflush(stderr);
}

}  // namespace vq::ops
