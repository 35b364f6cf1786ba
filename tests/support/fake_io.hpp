// A session's outside world in memory: a caller's line that keeps every
// write the kit makes (when, and what), keys the test types at set moments,
// hang-ups, carrier, signals, and a clock that jumps to the next thing to
// happen instead of sleeping. No descriptor, no poll.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/session_io.hpp"

namespace vq::kit::fake {

// Things the other side does at set moments (counted from the start).
class Script {
 public:
  explicit Script(FakeClock& clock) : clock_(clock), start_(clock.now()) {}
  void at(Millis when, std::function<void()> act) { acts_.emplace(when, std::move(act)); }
  Millis elapsed() const { return clock_.now() - start_; }
  void advance(Millis by) { clock_.advance(by); }
  void run_due() {
    while (!acts_.empty() && acts_.begin()->first <= elapsed()) {
      std::function<void()> act = std::move(acts_.begin()->second);
      acts_.erase(acts_.begin());
      act();
    }
  }
  // A wait until `deadline` stops at the next act.
  Millis until(Millis deadline) const {
    if (acts_.empty()) return deadline;
    return std::min(deadline, start_ + acts_.begin()->first);
  }

 private:
  FakeClock& clock_;
  Millis start_;
  std::multimap<Millis, std::function<void()>> acts_;
};

struct Write {
  Millis at;
  std::string bytes;
  bool operator==(const Write&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Write& w) {
    os << "at " << w.at << " ms: \"";
    for (const char c : w.bytes) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 32 || b >= 127) {
        const char* hex = "0123456789abcdef";
        os << "\\x" << hex[b >> 4] << hex[b & 15];
      } else {
        os << c;
      }
    }
    return os << '"';
  }
};

class Line final : public Channel {
 public:
  Line(Script& script, bool socket, std::optional<Millis> carrier_until)
      : script_(script), socket_(socket), carrier_until_(carrier_until) {}

  // ---- The test's side.
  void type(std::string_view bytes) { input_.append(bytes); }
  void end_input() { eof_ = true; }        // the other side hangs up: no more input
  void close() { eof_ = closed_ = true; }  // the other side is gone: writes fail too
  bool has_input() const { return !input_.empty() || eof_; }
  const std::vector<Write>& writes() const { return writes_; }
  // What was written and not yet taken by unread().
  std::string unread() {
    std::string out;
    for (; taken_ < writes_.size(); ++taken_) out += writes_[taken_].bytes;
    return out;
  }
  // One write's worth, as a single read of a terminal would get it.
  std::string unread_once() {
    return taken_ < writes_.size() ? writes_[taken_++].bytes : std::string();
  }
  bool dropped() const { return dropped_; }

  // ---- The kit's side.
  ReadResult read(std::span<unsigned char> into, Millis /*deadline*/) override {
    if (!input_.empty()) {
      const std::size_t n = std::min(into.size(), input_.size());
      std::copy_n(input_.begin(), n, into.begin());
      input_.erase(0, n);
      return {ReadResult::Status::data, n};
    }
    if (eof_) return {ReadResult::Status::closed, 0};
    return {ReadResult::Status::again, 0};
  }
  WriteResult write(std::span<const unsigned char> bytes, Millis /*deadline*/) override {
    if (closed_) return WriteResult::gone;
    if (!bytes.empty())
      writes_.push_back({script_.elapsed(),
                         std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
    return WriteResult::done;
  }
  bool carrier() override { return !carrier_until_ || script_.elapsed() < *carrier_until_; }
  bool watches_carrier() const override { return carrier_until_.has_value(); }
  void hang_up() override { dropped_ = socket_; }
  bool can_hang_up() const override { return socket_; }

 private:
  Script& script_;
  bool socket_;
  std::optional<Millis> carrier_until_;
  std::string input_;
  bool eof_ = false;
  bool closed_ = false;
  bool dropped_ = false;
  std::vector<Write> writes_;
  std::size_t taken_ = 0;
};

// The world: the caller's line, perhaps a console, the clock and signals.
// Owned by the Kit; the test keeps pointers to the lines.
class World final : public SessionIo {
 public:
  World(FakeClock& clock, Script& script, std::unique_ptr<Line> caller,
        std::unique_ptr<Line> console)
      : clock_(clock), script_(script), caller_(std::move(caller)), console_(std::move(console)) {}

  void interrupt() { interrupted_ = true; }

  Clock& clock() override { return clock_; }
  Channel* caller() override { return caller_.get(); }
  Channel* console() override { return console_dropped_ ? nullptr : console_.get(); }
  void drop_console() override { console_dropped_ = true; }
  Ready wait(Millis deadline) override {
    // A kit that keeps waking with nothing to do would hang the test; with
    // fake time that shows up as a flood of waits, which fails it instead.
    if (++waits_ > kWaitLimit) throw std::runtime_error("the kit keeps waking with nothing to do");
    script_.run_due();
    const Ready ready{caller_ && caller_->has_input(),
                      console_ && !console_dropped_ && console_->has_input()};
    if (!ready.caller && !ready.console && !interrupted_) pass_until(deadline);
    return ready;
  }
  void sleep(Millis deadline) override {
    script_.run_due();
    if (!interrupted_) pass_until(deadline);
  }
  bool interrupted() override { return interrupted_; }
  void restore_terminal() override {}

 private:
  void pass_until(Millis deadline) {
    const Millis to = script_.until(deadline);
    if (to > clock_.now()) clock_.advance(to - clock_.now());
  }

  static constexpr int kWaitLimit = 100'000;
  FakeClock& clock_;
  Script& script_;
  std::unique_ptr<Line> caller_;
  std::unique_ptr<Line> console_;
  bool console_dropped_ = false;
  bool interrupted_ = false;
  int waits_ = 0;
};

}  // namespace vq::kit::fake
