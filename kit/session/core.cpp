// The session's core: output in the caller's terms, keys for the door, the
// sysop's keys and chat, notices, the status line and the time limits.
#include <algorithm>
#include <utility>

#include "kit/cp437.hpp"
#include "kit/session_core.hpp"

namespace vq::kit {

namespace {

constexpr int kStatusRow = 25;

constexpr std::string_view kSaveCursor =
    "\x1b"
    "7";
constexpr std::string_view kRestoreCursor =
    "\x1b"
    "8";

static_assert(kTimeWarning == 60'000, "the time warning's text says a minute");

std::string_view as_text(std::span<const unsigned char> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

SessionCore::SessionCore(CoreSetup setup, Millis now) : setup_(std::move(setup)) {
  // Every screen of the door is drawn in ANSI colour with cursor placement;
  // a caller whose drop file says plain text gets the same ANSI screens
  // rather than colours without placement, which pile panels on each other.
  if (setup_.mode == ScreenMode::plain) setup_.mode = ScreenMode::ansi;
  time_end_ = now + std::clamp(setup_.seconds_left, 0L, kMaxSeconds) * 1000;
  last_key_ = now;
  console_ = setup_.console;
  // The status line lives below the door's 24 rows; a scroll region keeps
  // anything the door sends from pushing it off the screen.
  if (setup_.status_rows > 24) {
    if (setup_.local) caller_out_ += "\x1b[1;24r";
    if (console_) console_out_ += "\x1b[1;24r";
  }
}

long SessionCore::seconds_left(Millis now) const {
  const Millis left = time_end_ - now;
  return left <= 0 ? 0 : static_cast<long>((left + 999) / 1000);
}

// ---------------------------------------------------------------------------
// Output.

void SessionCore::emit(std::string_view bytes) {
  screen_.feed(bytes);
  emit_kit(bytes);
}

void SessionCore::emit_kit(std::string_view bytes) {
  if (bytes.find('\f') != std::string_view::npos) status_dirty_ = true;
  std::string translated;
  std::string_view out = bytes;
  if (setup_.utf8) {
    append_cp437_as_utf8(bytes, translated);
    out = translated;
  }
  emit_caller_only(out);
  if (console_) append_cp437_as_utf8(bytes, console_out_);
}

// Terminal control for the caller's terminal only, neither translated nor
// mirrored on the console.
void SessionCore::emit_caller_only(std::string_view bytes) {
  if (setup_.telnet) {
    telnet_.send(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                 caller_out_);
  } else {
    caller_out_ += bytes;
  }
}

// Terminal control for the sysop's screen only (cursor shape, status line).
void SessionCore::emit_console_only(std::string_view bytes) {
  if (setup_.local) caller_out_ += bytes;
  if (console_) console_out_ += bytes;
}

// A BBS terminal clears on the form feed; an xterm-type terminal takes it
// as a line feed and needs ESC[2J ESC[H as well (the UTF-8 translation adds
// them after every form feed by itself).
std::string SessionCore::clear_bytes() const {
  return setup_.mode == ScreenMode::ansi && !setup_.utf8 ? "\f\x1b[2J\x1b[H" : "\f";
}

void SessionCore::door_text(std::string_view bytes) { emit(bytes); }

void SessionCore::door_clear() {
  emit(clear_bytes());
  // The kit's own colour after a clear: grey on black.
  switch (setup_.mode) {
    case ScreenMode::ansi:
      emit("\x1b[0m");
      break;
    case ScreenMode::avatar:
      emit("\x16\x01\x07");
      break;
    case ScreenMode::plain:
      break;
  }
}

void SessionCore::door_cursor(int row, int col) {
  switch (setup_.mode) {
    case ScreenMode::ansi:
      emit("\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H");
      break;
    case ScreenMode::avatar: {
      const char seq[4] = {22, 8, static_cast<char>(row), static_cast<char>(col)};
      emit(std::string_view(seq, 4));
      break;
    }
    case ScreenMode::plain:
      break;
  }
}

void SessionCore::show_local_cursor(bool shown) {
  if (shown == !local_cursor_hidden_) return;
  emit_console_only(shown ? "\x1b[?25h" : "\x1b[?25l");
  local_cursor_hidden_ = !shown;
}

std::string SessionCore::status_line(Millis now) const {
  std::string line = " " + (setup_.user_name.empty() ? std::string("(unknown)") : setup_.user_name);
  if (!setup_.location.empty()) line += " of " + setup_.location;
  line += "  Node " + std::to_string(setup_.node) + "  Time left " +
          std::to_string((seconds_left(now) + 59) / 60) + " min  Alt-H Hang up Alt-C Chat";
  line.resize(80, ' ');
  std::string out;
  out += kSaveCursor;
  out += "\x1b[" + std::to_string(kStatusRow) + ";1H\x1b[0;30;47m";
  // The name and place are CP437 like everything else: as UTF-8 on the
  // console, bytes 128 to 159 are letters there, not C1 controls.
  append_cp437_as_utf8(line, out);
  out += "\x1b[0m";
  out += kRestoreCursor;
  return out;
}

void SessionCore::update_status(Millis now) {
  if (setup_.status_rows <= 24) return;
  std::string status = status_line(now);
  if (status_dirty_ || status != status_drawn_) {
    emit_console_only(status);
    status_drawn_ = std::move(status);
    status_dirty_ = false;
  }
}

std::string SessionCore::take_caller_output() { return std::exchange(caller_out_, {}); }
std::string SessionCore::take_console_output() {
  std::string out = std::exchange(console_out_, {});
  if (!console_) out.clear();
  return out;
}
std::string SessionCore::take_reply() { return std::exchange(reply_, {}); }

bool SessionCore::take_flush_wanted() { return std::exchange(flush_wanted_, false); }

// A kit message in the middle of the door's screen: on the bottom row,
// then the cursor and colour are put back where the door left them, as the
// model of the door's screen has them.
void SessionCore::notice(std::string_view text) {
  emit_kit("\x1b[24;1H\x1b[0;1;31m");
  emit_kit(text);
  emit_kit("\x1b[0m\x1b[K");
  emit_kit(screen_.cursor_and_pen());
  notice_shown_ = true;
  flush_wanted_ = true;
}

// ---------------------------------------------------------------------------
// Input.

void SessionCore::feed_caller(std::span<const unsigned char> wire, Millis now) {
  if (ending_) return;
  std::deque<KeyEvent> events;
  if (!wire.empty()) {
    std::string data;
    if (setup_.telnet) {
      telnet_.receive(wire, data, reply_);
    } else {
      data.assign(as_text(wire));
    }
    if (answers_.active()) {
      std::string keys;
      answers_.feed(data, keys, positions_);
      data.swap(keys);
    }
    for (unsigned char c : data) caller_keys_.feed(c, now, events);
  }
  caller_keys_.expire(now, events);
  take_events(setup_.local ? Source::console : Source::caller, events, now);
}

void SessionCore::feed_console(std::span<const unsigned char> bytes, Millis now) {
  if (ending_) return;
  std::deque<KeyEvent> events;
  if (console_)
    for (unsigned char c : bytes) console_keys_.feed(c, now, events);
  console_keys_.expire(now, events);
  take_events(Source::console, events, now);
}

void SessionCore::caller_hung_up() {
  // During the probe, what the caller typed before hanging up still goes
  // to the door first, as it would without the probe.
  if (!probing_) end(kExitCarrierLost, false, {});
  caller_gone_ = true;
}

void SessionCore::take_events(Source source, std::deque<KeyEvent>& events, Millis now) {
  drop_batch_ = false;
  for (const KeyEvent& e : events) {
    if (ending_ || drop_batch_) break;
    take(source, e, now);
  }
  drop_batch_ = false;
}

std::optional<unsigned char> SessionCore::take_key() {
  if (keys_.empty()) return std::nullopt;
  const unsigned char key = keys_.front();
  keys_.pop_front();
  return key;
}

void SessionCore::take(Source source, const KeyEvent& e, Millis now) {
  last_key_ = now;
  idle_warned_ = false;
  // A key answers a notice: the door's bottom row comes back.
  if (notice_shown_ && !in_chat_) {
    notice_shown_ = false;
    emit_kit(screen_.redraw_row(ScreenModel::kRows));
  }
  // Esc on the sysop's keyboard ends a chat; the caller's Esc is just a key.
  if (in_chat_ && source == Source::console && e.kind == KeyEvent::Kind::key && e.byte == 27) {
    end_chat();
    return;
  }
  if (source == Source::console && e.kind != KeyEvent::Kind::key) {
    sysop_key(e, now);
    return;
  }
  std::string bytes;
  switch (e.kind) {
    case KeyEvent::Kind::key:
      bytes += static_cast<char>(e.byte);
      break;
    case KeyEvent::Kind::alt:
      bytes += '\x1b';
      bytes += static_cast<char>(e.byte);
      break;
    case KeyEvent::Kind::sequence:
      break;  // cursor and function keys mean nothing to the door
  }
  for (const char c : bytes) {
    if (in_chat_) {
      chat_key(static_cast<unsigned char>(c));
    } else {
      keys_.push_back(static_cast<unsigned char>(c));
    }
  }
}

void SessionCore::sysop_key(const KeyEvent& e, Millis now) {
  if (e.kind == KeyEvent::Kind::sequence) {
    if (e.text == "\x1b[A" || e.text == "\x1bOA") {
      time_end_ += kTimeStep;
      if (time_end_ - now > kTimeWarning) time_warned_ = false;
    } else if (e.text == "\x1b[B" || e.text == "\x1bOB") {
      time_end_ = std::max(now, time_end_ - kTimeStep);
    }
    next_status_ = 0;
    return;
  }
  switch (e.byte) {
    case 'h':
    case 'H':
      end(kExitSysopHangUp, true,
          setup_.can_hang_up ? "\r\n\r\nThe sysop has ended your call.\r\n"
                             : "\r\n\r\nThe sysop has ended your visit to this door.\r\n");
      break;
    case 'l':
    case 'L':
      end(kExitSysopHangUp, true, "\r\n\r\nYou have been locked out by the sysop.\r\n");
      break;
    case 'd':
    case 'D':
      end(kExitBackToBbs, false, "\r\n\r\nThe sysop is returning you to the BBS...\r\n");
      break;
    case 'c':
    case 'C':
      if (!in_chat_) {
        start_chat();
      } else {
        end_chat();
      }
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Chat: both sides type on the caller's screen until the sysop ends it.
// Then the door's screen is put back as it was, and its wait goes on.

void SessionCore::start_chat() {
  in_chat_ = true;
  emit_kit("\x1b[0m\r\n\r\n\x1b[1;33m*** Chat with the sysop (the sysop ends it) ***\x1b[0m\r\n");
  saved_keys_.swap(keys_);
  flush_wanted_ = true;
}

void SessionCore::chat_key(unsigned char k) {
  if (k == '\r') {
    emit_kit("\r\n");
  } else if (k == 8 || k == 127) {
    emit_kit("\b \b");
  } else if (k >= 32) {
    const char c = static_cast<char>(k);
    emit_kit(std::string_view(&c, 1));
  }
  flush_wanted_ = true;
}

void SessionCore::end_chat() {
  in_chat_ = false;
  // Whatever else came with the key that ended it belongs to the chat.
  drop_batch_ = true;
  emit_kit("\x1b[0m");
  emit_kit(clear_bytes());
  emit_kit(screen_.redraw());
  notice_shown_ = false;
  keys_.swap(saved_keys_);
  saved_keys_.clear();
  flush_wanted_ = true;
}

// ---------------------------------------------------------------------------
// Time.

void SessionCore::tick(Millis now) {
  if (ending_) return;
  if (now >= time_end_) {
    end(kExitTimeUp, false, "\r\n\r\nYour time for this call is used up.\r\n");
    return;
  }
  if (!time_warned_ && now >= time_end_ - kTimeWarning) {
    time_warned_ = true;
    notice("Less than a minute of your time is left.");
  }
  if (now - last_key_ >= kInactivityLimit) {
    end(kExitInactive, true, idle_ending());
    return;
  }
  if (!idle_warned_ && now - last_key_ >= kInactivityLimit - kInactivityWarning) {
    idle_warned_ = true;
    notice("Are you still there? Press a key within " + seconds_text(kInactivityWarning) + ".");
  }
}

bool SessionCore::status_due(Millis now) {
  if (setup_.status_rows <= 24 || now < next_status_) return false;
  next_status_ = now + 1000;
  return true;
}

Millis SessionCore::next_deadline(Millis now) const {
  Millis at = time_end_;
  if (!time_warned_) at = std::min(at, time_end_ - kTimeWarning);
  const Millis idle_at = last_key_ + kInactivityLimit;
  at = std::min(at, idle_warned_ ? idle_at : idle_at - kInactivityWarning);
  for (const KeyDecoder* d : {&caller_keys_, &console_keys_})
    if (auto when = d->deadline()) at = std::min(at, *when);
  if (setup_.status_rows > 24) at = std::min(at, next_status_);
  return std::max(at, now);
}

Millis SessionCore::write_deadline() const {
  return std::min(time_end_, last_key_ + kInactivityLimit);
}

// The caller has taken nothing for as long as a silent caller may stay:
// the same ending as no key at all (a dropped connection), or the end of
// their time when that came first.
Ending SessionCore::stalled_ending(Millis now) const {
  if (now >= time_end_)
    return {kExitTimeUp, false, "\r\n\r\nYour time for this call is used up.\r\n"};
  return {kExitInactive, true, idle_ending()};
}

// The inactivity ending says what happens next on this channel: a socket or
// a modem line is dropped; on a pipe or terminal the host takes the caller back.
std::string SessionCore::idle_ending() const {
  return "\r\n\r\nNo key for " + seconds_text(kInactivityLimit) + ": " +
         (setup_.can_hang_up ? "disconnecting." : "back to the BBS.") + "\r\n";
}

// ---------------------------------------------------------------------------
// The charset question.

void SessionCore::start_probe() {
  answers_.expect(2);
  emit_caller_only(probe_question());
  probing_ = true;
}

void SessionCore::finish_probe() {
  probing_ = false;
  if (positions_.size() >= 2)
    setup_.utf8 = charset_from_answers(positions_[0], positions_[1]) == Charset::utf8;
  if (!positions_.empty()) emit_caller_only(probe_cleanup(positions_[0]));
}

// ---------------------------------------------------------------------------
// Endings.

void SessionCore::end(int code, bool hang_up, std::string words) {
  if (!ending_) ending_ = Ending{code, hang_up, std::move(words)};
}

void SessionCore::write_last_words(const Ending& e) {
  if (e.code == kExitCarrierLost) {
    caller_out_.clear();  // nobody is there to read it
  } else if (!e.words.empty()) {
    emit_kit(e.words);
  }
}

SessionCore::Handback SessionCore::hand_back_terminal() {
  Handback out;
  if (!setup_.local && !console_) return out;
  if (setup_.local) {
    // Run by hand, the last screen stays for the sysop to read: no scroll
    // region, the status line (stale now) emptied, and the cursor shown on
    // the row below the door's, where the shell and the lines on standard
    // error go.
    std::string back = "\x1b[r";
    if (setup_.status_rows > 24) back += "\x1b[" + std::to_string(kStatusRow) + ";1H\x1b[0m\x1b[2K";
    back += screen_.cursor_and_pen() + "\x1b[0m\r\n\x1b[?25h";
    emit_console_only(back);
  } else {
    // No scroll region, cursor shown, cleared.
    emit_console_only("\x1b[r\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
  }
  if (setup_.local) out.caller = std::exchange(caller_out_, {});
  if (console_) out.console = std::exchange(console_out_, {});
  setup_.local = false;
  console_ = false;
  return out;
}

}  // namespace vq::kit
