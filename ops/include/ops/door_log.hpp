// The sysop's log of the list (--log FILE): one line for every entry a
// caller adds and for every list problem, so that a sysop can find who added
// what. Off unless a file is given.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "list/record.hpp"

namespace vq::ops {

// One line of the log, LF included: fields split by tabs,
//   TIME<TAB>node N<TAB>CALLER<TAB>added<TAB>THE RECORD'S LINE
//   TIME<TAB>node N<TAB>CALLER<TAB>problem<TAB>WHAT WENT WRONG
// TIME is local, "1994-03-05 14:03:09". Text from outside (the caller's
// name, the record, the reason) comes as UTF-8 from CP437, with every
// control byte a "?", so that no line can hold a tab or a line end of its
// own or drive the terminal of a sysop reading the log.
std::string log_line(std::time_t when, int node, std::string_view caller, std::string_view what,
                     std::string_view text);

class DoorLog {
 public:
  DoorLog() = default;  // off
  // Logs to `path` (as given: the door makes it absolute before -C applies).
  explicit DoorLog(std::string path) : path_(std::move(path)) {}

  bool on() const { return !path_.empty(); }
  // Who the lines are about: the drop file's caller on this node.
  void set_caller(int node, std::string name) {
    node_ = node;
    caller_ = std::move(name);
  }
  // Each appends one line (one write, so that nodes' lines never mix). A log
  // that cannot be written stops nothing: the first failure of a session is
  // told on standard error, the rest go unsaid.
  void added(const list::Record& record);
  void problem(std::string_view text);

 private:
  void append(std::string_view what, std::string_view text);

  std::string path_;
  int node_ = 0;
  std::string caller_;
  bool told_ = false;
};

}  // namespace vq::ops
