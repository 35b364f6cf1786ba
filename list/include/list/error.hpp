// A failure of the list, or of a file beside it, as data: the file at fault
// and why. Whoever tells someone about it (the sysop's log line, the tool's
// message) formats it once, with text(), after making the path what it
// needs to be; nothing takes the text apart again.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>

namespace vq::list {

struct Error {
  Error() = default;
  Error(std::string at, int errno_value, std::string why = {})
      : path(std::move(at)), err(errno_value), message(std::move(why)) {}

  std::string path;     // the file at fault, as the list was given it
  int err = 0;          // errno, when the system said why
  std::string message;  // why in words, when there is more to say than errno

  // Nothing went wrong (yet).
  bool empty() const { return err == 0 && message.empty(); }
  // Why: the message, or else the system's words for errno.
  std::string reason() const;
  // "PATH: REASON", the one way an Error is written out.
  std::string text() const;
};

// Writes text(): for messages and test failures.
std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace vq::list
