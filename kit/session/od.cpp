// The session's loop and its od_ operations: it waits, feeds the core what
// came and the time, and carries out what the core answers. Output is
// gathered in the core and leaves in one write before every wait, pause and
// exit, so a whole screen reaches the caller at once. Every wait has a
// deadline: an idle door sleeps in the kernel.
#include "kit/od.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace vq::kit {

namespace {

constexpr Millis kLastWordsWait = 2000;  // for what is sent as a session ends
constexpr Millis kCarrierCheck = 1000;
constexpr Millis kTendEvery = 5;

SessionSetup with_io(SessionSetup setup, SessionIo& io) {
  setup.console = io.console() != nullptr;
  setup.can_hang_up = io.caller() != nullptr && io.caller()->can_hang_up();
  return setup;
}

}  // namespace

Kit::Kit(const SessionSetup& setup, std::unique_ptr<SessionIo> io)
    : io_(std::move(io)),
      core_(with_io(setup, *io_), io_->clock().now()),
      user_name_(setup.user_name),
      node_(setup.node),
      local_(setup.local),
      probe_charset_(setup.probe_charset) {}

Kit::~Kit() { finish_terminal(); }

long Kit::seconds_left() { return core_.seconds_left(clock().now()); }

// ---------------------------------------------------------------------------
// Carrying out.

void Kit::flush() {
  if (io_->interrupted()) end({kExitCarrierLost, false, {}});
  core_.update_status(clock().now());
  std::string out = core_.take_caller_output();
  if (!out.empty() && io_->caller() != nullptr) send_to_caller(out);
  out = core_.take_console_output();
  if (!out.empty() && io_->console() != nullptr) {
    switch (io_->console()->write(bytes_of(out), core_.write_deadline())) {
      case WriteResult::done:
        break;
      case WriteResult::woken:
        end({kExitCarrierLost, false, {}});
      case WriteResult::gone:
      case WriteResult::stalled:
        // The caller goes on without it.
        core_.console_gone();
        io_->drop_console();
        break;
    }
  }
}

void Kit::send_to_caller(std::string_view bytes) {
  switch (io_->caller()->write(bytes_of(bytes), core_.write_deadline())) {
    case WriteResult::done:
      return;
    case WriteResult::gone:
    case WriteResult::woken:
      end({kExitCarrierLost, false, {}});
    case WriteResult::stalled:
      end(core_.stalled_ending(clock().now()));
  }
}

void Kit::end_now() { end(*core_.ending()); }

void Kit::end(const Ending& e) {
  if (!ending_) {
    ending_ = true;
    core_.write_last_words(e);
    Channel* caller = io_->caller();
    std::string out = core_.take_caller_output();
    if (e.code != kExitCarrierLost && caller != nullptr) {
      // Last words get a short wait of their own: the line may be the
      // very reason the session ends.
      caller->write(bytes_of(out), clock().now() + kLastWordsWait);
    }
    if (e.hang_up && caller != nullptr) caller->hang_up();
    finish_terminal();
    ending_ = false;
  }
  throw KitEnd{e.code};
}

void Kit::finish_terminal() {
  const SessionCore::Handback back = core_.hand_back_terminal();
  if (!back.caller.empty() && io_->caller() != nullptr)
    io_->caller()->write(bytes_of(back.caller), clock().now() + kLastWordsWait);
  if (!back.console.empty() && io_->console() != nullptr)
    io_->console()->write(bytes_of(back.console), clock().now() + kLastWordsWait);
  io_->restore_terminal();
}

// ---------------------------------------------------------------------------
// Waiting.

// How long a wait may sleep before the kit has something to do.
Millis Kit::next_timeout() {
  const Millis now = clock().now();
  Millis at = core_.next_deadline(now);
  Channel* caller = io_->caller();
  if (caller != nullptr && caller->watches_carrier()) at = std::min(at, next_carrier_check_);
  return std::max<Millis>(at - now, 0);
}

void Kit::check_carrier() {
  Channel* caller = io_->caller();
  if (caller != nullptr && caller->watches_carrier() && !caller->carrier())
    end({kExitCarrierLost, false, {}});
}

void Kit::check_clocks() {
  const Millis now = clock().now();
  core_.tick(now);
  if (core_.ending()) end_now();
  if (core_.take_flush_wanted()) flush();  // a notice goes out at once
  Channel* caller = io_->caller();
  if (caller != nullptr && caller->watches_carrier() && now >= next_carrier_check_) {
    next_carrier_check_ = now + kCarrierCheck;
    check_carrier();
  }
  if (core_.status_due(now)) flush();  // redraws the status line when the time left changed
}

void Kit::poll_once(Millis timeout) {
  // The caller hung up during the probe: the keys typed before that go to
  // the door first, as they would without the probe; then the session ends.
  if (core_.caller_gone()) {
    if (!core_.has_keys()) end({kExitCarrierLost, false, {}});
    return;
  }
  const Ready ready = io_->wait(clock().now() + timeout);
  if (io_->interrupted()) end({kExitCarrierLost, false, {}});
  const Millis now = clock().now();
  unsigned char caller_buf[4096];
  std::span<const unsigned char> from_caller;
  if (ready.caller && io_->caller() != nullptr) {
    const ReadResult r = io_->caller()->read(caller_buf, now);
    if (r.status == ReadResult::Status::closed) core_.caller_hung_up();
    if (r.status == ReadResult::Status::data) from_caller = std::span(caller_buf, r.size);
  }
  if (core_.ending()) end_now();
  core_.feed_caller(from_caller, now);
  const std::string reply = core_.take_reply();
  if (!reply.empty()) send_to_caller(reply);
  if (core_.ending()) end_now();

  unsigned char console_buf[512];
  std::span<const unsigned char> from_console;
  if (ready.console && io_->console() != nullptr) {
    const ReadResult r = io_->console()->read(console_buf, now);
    if (r.status == ReadResult::Status::data) {
      from_console = std::span(console_buf, r.size);
    } else if (r.status == ReadResult::Status::closed) {
      // The sysop's terminal went away; the caller goes on.
      core_.console_gone();
      io_->drop_console();
    }
  }
  core_.feed_console(from_console, now);
  if (core_.ending()) end_now();
  if (core_.in_chat() && !chatting_) run_chat();
}

// While the sysop chats, the door's own wait stands still.
void Kit::run_chat() {
  chatting_ = true;
  while (core_.in_chat()) {
    flush();
    check_clocks();
    poll_once(next_timeout());
  }
  chatting_ = false;
  flush();
}

int Kit::next_key(bool wait) {
  flush();
  for (;;) {
    if (auto key = core_.take_key()) return *key;
    check_clocks();
    if (!wait) {
      poll_once(0);
      if (!core_.has_keys()) return -1;
      continue;
    }
    poll_once(next_timeout());
  }
}

void Kit::detect_charset() {
  if (!probe_charset_ || io_->caller() == nullptr) return;
  probe_charset_ = false;
  core_.start_probe();
  flush();
  const Millis until = clock().now() + kProbeWait;
  for (;;) {
    check_clocks();
    const Millis left = until - clock().now();
    if (core_.probe_answered() || left <= 0 || core_.caller_gone()) break;
    poll_once(std::min(left, next_timeout()));
  }
  core_.finish_probe();
}

// ---------------------------------------------------------------------------
// The od_ operations.

void Kit::od_clr_scr() { core_.door_clear(); }

void Kit::od_disp_str(std::string_view text) { core_.door_text(text); }

void Kit::od_set_cursor(int row, int col) { core_.door_cursor(row, col); }

int Kit::od_get_key(bool wait) { return next_key(wait); }

std::string Kit::od_input_str(std::size_t max, Chars allowed) {
  std::string line;
  for (;;) {
    const int key = next_key(true);
    if (key == '\r') break;
    // DEL is what most terminals send for the Backspace key.
    if (key == 8 || key == 127) {
      if (!line.empty()) {
        line.pop_back();
        od_disp_str("\b \b");
      }
      continue;
    }
    if (key >= allowed.low && key <= allowed.high && line.size() < max) {
      line += static_cast<char>(key);
      od_disp_str(std::string_view(&line.back(), 1));
    }
  }
  od_disp_str("\n\r");
  return line;
}

void Kit::od_exit(int errorlevel, bool hang_up) {
  flush();
  end({errorlevel, hang_up, {}});
}

void Kit::hide_local_cursor() { core_.show_local_cursor(false); }
void Kit::show_local_cursor() { core_.show_local_cursor(true); }

void Kit::pause_ms(int ms) {
  flush();
  const Millis until = clock().now() + ms;
  while (clock().now() < until) {
    io_->sleep(until);
    if (io_->interrupted()) end({kExitCarrierLost, false, {}});
  }
}

void Kit::tend() {
  if (io_->interrupted()) end({kExitCarrierLost, false, {}});
  const Millis now = clock().now();
  if (now < next_tend_) return;
  next_tend_ = now + kTendEvery;
  poll_once(0);
  check_carrier();
}

bool Kit::wait_outside(int ms) {
  flush();
  const Millis until = core_.write_deadline();
  const Millis now = clock().now();
  if (now >= until) return false;
  poll_once(std::min<Millis>(ms, until - now));
  check_carrier();
  return clock().now() < until;
}

int Kit::wait_key_ms(int ms) {
  flush();
  const Millis until = clock().now() + ms;
  for (;;) {
    if (auto key = core_.take_key()) return *key;
    check_clocks();
    const Millis left = until - clock().now();
    if (left <= 0) return -1;
    poll_once(std::min(next_timeout(), left));
  }
}

}  // namespace vq::kit
