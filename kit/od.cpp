// The kit's session and its od_ operations. Output is gathered in a buffer
// and leaves in one write before every wait, pause and exit, so a whole
// screen reaches the caller at once. All waiting happens in poll() with a
// deadline: an idle door sleeps in the kernel.
#include "kit/od.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kit/cp437.hpp"
#include "kit/options.hpp"

namespace vq::kit {

namespace {

constexpr Millis kTimeStep = 5 * 60 * 1000;  // what one sysop Up/Down key gives or takes
constexpr int kStatusRow = 25;
constexpr Millis kLastWordsWait = 2000;  // for what is sent as a session ends

std::string_view kSaveCursor = "\x1b" "7";
std::string_view kRestoreCursor = "\x1b" "8";

int terminal_rows(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_row;
}

}  // namespace

Kit::Kit(SessionSetup setup, Clock& clock)
    : setup_(std::move(setup)), clock_(clock), raw_(setup_.raw_stdin ? 0 : -1) {
  // Every screen of the door is drawn in ANSI colour with cursor placement;
  // a caller whose drop file says plain text gets the same ANSI screens
  // rather than colours without placement, which pile panels on each other.
  if (setup_.mode == ScreenMode::plain) setup_.mode = ScreenMode::ansi;
  const Millis now = clock_.now();
  time_end_ = now + std::clamp(setup_.seconds_left, 0L, kMaxSeconds) * 1000;
  last_key_ = now;
  console_alive_ = setup_.console_in >= 0 && setup_.console_out >= 0;
  if (console_alive_)
    console_ = std::make_unique<FdChannel>(setup_.console_in, setup_.console_out, false);
  // The status line lives below the door's 24 rows; a scroll region keeps
  // anything the door sends from pushing it off the screen.
  if (setup_.status_rows > 24) {
    if (setup_.local) caller_out_ += "\x1b[1;24r";
    if (console_alive_) console_out_ += "\x1b[1;24r";
  }
}

Kit::~Kit() { finish_terminal(); }

long Kit::seconds_left() const {
  const Millis left = time_end_ - clock_.now();
  return left <= 0 ? 0 : static_cast<long>((left + 999) / 1000);
}

// Remembers the colour the caller's terminal is in, so that a notice the
// kit writes in the middle of a screen can put it back afterwards.
void Kit::track_sgr(std::string_view bytes) {
  std::size_t pos = 0;
  while ((pos = bytes.find("\x1b[", pos)) != std::string_view::npos) {
    std::size_t end = pos + 2;
    while (end < bytes.size() && ((bytes[end] >= '0' && bytes[end] <= '9') || bytes[end] == ';'))
      ++end;
    if (end < bytes.size() && bytes[end] == 'm') {
      const std::string_view seq = bytes.substr(pos, end - pos + 1);
      // A reset is an empty or all-zero first parameter ("ESC[m", "ESC[0;31m");
      // "ESC[01;32m" only turns bold on.
      const std::string_view first = seq.substr(2, seq.find_first_of(";m", 2) - 2);
      const bool resets = first.find_first_not_of('0') == std::string_view::npos;
      if (resets || last_sgr_.size() > 96) last_sgr_.clear();
      last_sgr_ += seq;
    }
    pos = end;
  }
}

void Kit::emit(std::string_view bytes) {
  screen_.feed(bytes);
  emit_kit(bytes);
}

void Kit::emit_kit(std::string_view bytes) {
  track_sgr(bytes);
  if (bytes.find('\f') != std::string_view::npos) status_dirty_ = true;
  if (setup_.caller) {
    std::string translated;
    std::string_view out = bytes;
    if (setup_.utf8) {
      append_cp437_as_utf8(bytes, translated);
      out = translated;
    }
    if (setup_.telnet) {
      telnet_.send(std::span(reinterpret_cast<const unsigned char*>(out.data()), out.size()),
                   caller_out_);
    } else {
      caller_out_ += out;
    }
  }
  if (console_alive_) append_cp437_as_utf8(bytes, console_out_);
}

// Terminal control for the caller's terminal only, neither translated nor
// mirrored on the console.
void Kit::emit_caller_only(std::string_view bytes) {
  if (!setup_.caller) return;
  if (setup_.telnet) {
    telnet_.send(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
                 caller_out_);
  } else {
    caller_out_ += bytes;
  }
}

void Kit::detect_charset() {
  if (!setup_.probe_charset || !setup_.caller) return;
  setup_.probe_charset = false;
  answers_.expect(2);
  emit_caller_only(probe_question());
  flush();
  const Millis until = clock_.now() + kProbeWait;
  probing_ = true;
  for (;;) {
    check_clocks();
    const Millis left = until - clock_.now();
    if (positions_.size() >= 2 || left <= 0 || caller_closed_) break;
    poll_once(std::min(left, next_timeout()));
  }
  probing_ = false;
  if (positions_.size() >= 2)
    setup_.utf8 = charset_from_answers(positions_[0], positions_[1]) == Charset::utf8;
  if (!positions_.empty()) emit_caller_only(probe_cleanup(positions_[0]));
}

// Terminal control for the sysop's screen only (cursor shape, status line).
void Kit::emit_console_only(std::string_view bytes) {
  if (setup_.local) caller_out_ += bytes;
  if (console_alive_) console_out_ += bytes;
}

std::string Kit::status_line() {
  std::string who = setup_.user_name.empty() ? std::string("(unknown)") : setup_.user_name;
  if (!setup_.location.empty()) who += " of " + setup_.location;
  char text[256];
  std::snprintf(text, sizeof text, " %s  Node %d  Time left %ld min  Alt-H Hang up Alt-C Chat",
                who.c_str(), setup_.node, (seconds_left() + 59) / 60);
  std::string line(text);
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

void Kit::flush() {
  if (signals_.pending() != 0) end(kExitCarrierLost, false, {});
  if (setup_.status_rows > 24) {
    // Redrawn only when its text changed or the screen was cleared under it.
    std::string status = status_line();
    if (status_dirty_ || status != status_drawn_) {
      emit_console_only(status);
      status_drawn_ = std::move(status);
      status_dirty_ = false;
    }
  }
  if (!caller_out_.empty() && setup_.caller) {
    std::string out;
    out.swap(caller_out_);
    send_to_caller(out);
  }
  if (!console_out_.empty() && console_alive_) {
    std::string out;
    out.swap(console_out_);
    const WriteResult r = console_->write_all(out, clock_, write_deadline(), signals_.fd());
    if (r == WriteResult::woken) end(kExitCarrierLost, false, {});
    if (r != WriteResult::done) console_alive_ = false;  // the caller goes on without it
  }
  console_out_.clear();
}

// A write to the caller may wait for room only as long as the caller may
// stay without a key, and never past the end of their time.
Millis Kit::write_deadline() const { return std::min(time_end_, last_key_ + kInactivityLimit); }

void Kit::send_to_caller(std::string_view bytes) {
  switch (setup_.caller->write_all(bytes, clock_, write_deadline(), signals_.fd())) {
    case WriteResult::done: return;
    case WriteResult::gone:
    case WriteResult::woken: end(kExitCarrierLost, false, {});
    case WriteResult::stalled:
      // The caller has taken nothing for as long as a silent caller may
      // stay: the same ending as no key at all (a dropped connection), or
      // the end of their time when that came first.
      if (clock_.now() >= time_end_)
        end(kExitTimeUp, false, "\r\n\r\nYour time for this call is used up.\r\n");
      end(kExitInactive, true, idle_ending());
  }
}

// The inactivity ending says what happens next on this channel: a socket or
// a modem line is dropped; on a pipe or terminal the host takes the caller back.
std::string_view Kit::idle_ending() const {
  if (setup_.caller && setup_.caller->can_hang_up())
    return "\r\n\r\nNo key for 200 seconds: disconnecting.\r\n";
  return "\r\n\r\nNo key for 200 seconds: back to the BBS.\r\n";
}

void Kit::finish_terminal() {
  if (setup_.local || console_alive_) {
    // Hand the local terminal back as it was: no scroll region, cursor shown, clear.
    emit_console_only("\x1b[r\x1b[0m\x1b[2J\x1b[H\x1b[?25h");
    if (setup_.local && setup_.caller) {
      std::string out;
      out.swap(caller_out_);
      setup_.caller->write_all(out, clock_, clock_.now() + kLastWordsWait);
    }
    if (console_alive_) {
      console_->write_all(console_out_, clock_, clock_.now() + kLastWordsWait);
      console_out_.clear();
    }
    setup_.local = false;
    console_alive_ = false;
  }
  raw_.restore();
}

void Kit::end(int code, bool hang_up, std::string_view message) {
  static thread_local bool ending = false;
  if (!ending) {
    ending = true;
    if (code == kExitCarrierLost) {
      caller_out_.clear();  // nobody is there to read it
    } else if (!message.empty()) {
      emit_kit(message);
    }
    if (code != kExitCarrierLost && setup_.caller) {
      std::string out;
      out.swap(caller_out_);
      // Last words get a short wait of their own: the line may be the
      // very reason the session ends.
      setup_.caller->write_all(out, clock_, clock_.now() + kLastWordsWait);
    }
    if (hang_up && setup_.caller) setup_.caller->hang_up();
    finish_terminal();
    ending = false;
  }
  throw KitEnd{code};
}

void Kit::od_exit(int errorlevel, bool hang_up) {
  flush();
  end(errorlevel, hang_up, {});
}

// A BBS terminal clears on the form feed; an xterm-type terminal takes it
// as a line feed and needs ESC[2J ESC[H as well (the UTF-8 translation adds
// them after every form feed by itself).
std::string Kit::clear_bytes() const {
  return setup_.mode == ScreenMode::ansi && !setup_.utf8 ? "\f\x1b[2J\x1b[H" : "\f";
}

void Kit::od_clr_scr() {
  emit(clear_bytes());
  // The kit's own colour after a clear: grey on black.
  switch (setup_.mode) {
    case ScreenMode::ansi: emit("\x1b[0m"); break;
    case ScreenMode::avatar: emit("\x16\x01\x07"); break;
    case ScreenMode::plain: break;
  }
}

void Kit::od_disp_str(std::string_view text) { emit(text); }

void Kit::od_set_cursor(int row, int col) {
  switch (setup_.mode) {
    case ScreenMode::ansi: {
      char seq[32];
      const int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, col);
      emit(std::string_view(seq, static_cast<std::size_t>(n)));
      break;
    }
    case ScreenMode::avatar: {
      const char seq[4] = {22, 8, static_cast<char>(row), static_cast<char>(col)};
      emit(std::string_view(seq, 4));
      break;
    }
    case ScreenMode::plain: break;
  }
}

void Kit::od_printf(const char* format, ...) {
  char buffer[512];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (n <= 0) return;
  const std::size_t len = std::min(static_cast<std::size_t>(n), sizeof buffer - 1);
  emit(std::string_view(buffer, len));
}

void Kit::hide_local_cursor() {
  if (!local_cursor_hidden_) emit_console_only("\x1b[?25l");
  local_cursor_hidden_ = true;
}

void Kit::show_local_cursor() {
  if (local_cursor_hidden_) emit_console_only("\x1b[?25h");
  local_cursor_hidden_ = false;
}

void Kit::pause_ms(int ms) {
  flush();
  const Millis until = clock_.now() + ms;
  for (;;) {
    const Millis left = until - clock_.now();
    if (left <= 0) break;
    pollfd p{signals_.fd(), POLLIN, 0};
    clock_.wait(&p, 1, left);
    if (signals_.pending() != 0) end(kExitCarrierLost, false, {});
  }
}

void Kit::tend() {
  if (signals_.pending() != 0) end(kExitCarrierLost, false, {});
  const Millis now = clock_.now();
  if (now < next_tend_) return;
  next_tend_ = now + 5;
  poll_once(0);
  if (setup_.caller && setup_.caller->watches_carrier() && !setup_.caller->carrier())
    end(kExitCarrierLost, false, {});
}

bool Kit::wait_outside(int ms) {
  flush();
  const Millis until = write_deadline();
  const Millis now = clock_.now();
  if (now >= until) return false;
  poll_once(std::min<Millis>(ms, until - now));
  if (setup_.caller && setup_.caller->watches_carrier() && !setup_.caller->carrier())
    end(kExitCarrierLost, false, {});
  return clock_.now() < until;
}

int Kit::wait_key_ms(int ms) {
  flush();
  const Millis until = clock_.now() + ms;
  for (;;) {
    if (!keys_.empty()) {
      const int key = keys_.front();
      keys_.pop_front();
      return key;
    }
    check_clocks();
    const Millis left = until - clock_.now();
    if (left <= 0) return -1;
    poll_once(std::min(next_timeout(), left));
  }
}

int Kit::od_get_key(bool wait) { return next_key(wait); }

void Kit::od_input_str(char* buffer, int max, unsigned char low, unsigned char high) {
  int len = 0;
  for (;;) {
    const int key = next_key(true);
    if (key == '\r') break;
    // DEL is what most terminals send for the Backspace key.
    if (key == 8 || key == 127) {
      if (len > 0) {
        --len;
        emit("\b \b");
      }
      continue;
    }
    if (key >= low && key <= high && len < max) {
      buffer[len++] = static_cast<char>(key);
      const char c = static_cast<char>(key);
      emit(std::string_view(&c, 1));
    }
  }
  buffer[len] = '\0';
  emit("\n\r");
}

int Kit::next_key(bool wait) {
  flush();
  for (;;) {
    if (!keys_.empty()) {
      const int key = keys_.front();
      keys_.pop_front();
      return key;
    }
    check_clocks();
    if (!wait) {
      poll_once(0);
      if (keys_.empty()) return -1;
      continue;
    }
    poll_once(next_timeout());
  }
}

// How long a wait may sleep before the kit has something to do.
Millis Kit::next_timeout() {
  const Millis now = clock_.now();
  Millis timeout = time_end_ - now;
  if (!time_warned_) timeout = std::min(timeout, time_end_ - kTimeWarning - now);
  const Millis idle_at = last_key_ + kInactivityLimit;
  timeout = std::min(timeout, (idle_warned_ ? idle_at : idle_at - kInactivityWarning) - now);
  for (const KeyDecoder* d : {&caller_keys_, &console_keys_})
    if (auto at = d->deadline()) timeout = std::min(timeout, *at - now);
  if (setup_.status_rows > 24) timeout = std::min(timeout, next_status_ - now);
  if (setup_.caller && setup_.caller->watches_carrier())
    timeout = std::min(timeout, next_carrier_check_ - now);
  return std::max<Millis>(timeout, 0);
}

void Kit::poll_once(Millis timeout) {
  // The caller hung up during the probe: the keys typed before that go to
  // the door first, as they would without the probe; then the session ends.
  if (caller_closed_) {
    if (keys_.empty()) end(kExitCarrierLost, false, {});
    return;
  }
  pollfd fds[3];
  nfds_t count = 0;
  int caller_slot = -1;
  int console_slot = -1;
  if (setup_.caller) {
    caller_slot = static_cast<int>(count);
    fds[count++] = {setup_.caller->poll_fd(), POLLIN, 0};
  }
  if (console_alive_) {
    console_slot = static_cast<int>(count);
    fds[count++] = {setup_.console_in, POLLIN, 0};
  }
  fds[count++] = {signals_.fd(), POLLIN, 0};
  const int ready = clock_.wait(fds, count, timeout);
  if (signals_.pending() != 0) end(kExitCarrierLost, false, {});
  const Millis now = clock_.now();
  std::deque<KeyEvent> events;
  if (ready > 0 && caller_slot >= 0 && fds[caller_slot].revents != 0) {
    unsigned char buf[4096];
    const ReadResult r = setup_.caller->read(buf);
    if (r.status == ReadResult::Status::closed) {
      // During the probe, what the caller typed before hanging up still
      // goes to the door first, as it would without the probe.
      if (!probing_) end(kExitCarrierLost, false, {});
      caller_closed_ = true;
    }
    if (r.status == ReadResult::Status::data) {
      std::string data;
      if (setup_.telnet) {
        std::string reply;
        telnet_.receive(std::span<const unsigned char>(buf, r.size), data, reply);
        if (!reply.empty()) send_to_caller(reply);
      } else {
        data.assign(reinterpret_cast<const char*>(buf), r.size);
      }
      if (answers_.active()) {
        std::string keys;
        answers_.feed(data, keys, positions_);
        data.swap(keys);
      }
      for (unsigned char c : data) caller_keys_.feed(c, now, events);
    }
  }
  caller_keys_.expire(now, events);
  for (const KeyEvent& e : events) take(setup_.local ? Source::console : Source::caller, e);
  events.clear();
  if (ready > 0 && console_slot >= 0 && fds[console_slot].revents != 0) {
    unsigned char buf[512];
    const ssize_t n = ::read(setup_.console_in, buf, sizeof buf);
    if (n <= 0) {
      console_alive_ = false;  // the sysop's terminal went away; the caller goes on
    } else {
      for (ssize_t i = 0; i < n; ++i) console_keys_.feed(buf[i], now, events);
    }
  }
  console_keys_.expire(now, events);
  for (const KeyEvent& e : events) take(Source::console, e);
}

void Kit::take(Source source, const KeyEvent& e) {
  last_key_ = clock_.now();
  idle_warned_ = false;
  // A key answers a notice: the door's bottom row comes back.
  if (notice_shown_ && !in_chat_) {
    notice_shown_ = false;
    emit_kit(screen_.redraw_row(ScreenModel::kRows));
  }
  // Esc on the sysop's keyboard ends a chat; the caller's Esc is just a key.
  if (in_chat_ && source == Source::console && e.kind == KeyEvent::Kind::key && e.byte == 27) {
    in_chat_ = false;
    return;
  }
  if (source == Source::console && e.kind != KeyEvent::Kind::key) {
    sysop_key(e);
    return;
  }
  switch (e.kind) {
    case KeyEvent::Kind::key: keys_.push_back(e.byte); break;
    case KeyEvent::Kind::alt:
      keys_.push_back(27);
      keys_.push_back(e.byte);
      break;
    case KeyEvent::Kind::sequence: break;  // cursor and function keys mean nothing to the door
  }
}

void Kit::sysop_key(const KeyEvent& e) {
  if (e.kind == KeyEvent::Kind::sequence) {
    if (e.text == "\x1b[A" || e.text == "\x1bOA") {
      time_end_ += kTimeStep;
      if (time_end_ - clock_.now() > kTimeWarning) time_warned_ = false;
    } else if (e.text == "\x1b[B" || e.text == "\x1bOB") {
      time_end_ = std::max(clock_.now(), time_end_ - kTimeStep);
    }
    next_status_ = 0;
    return;
  }
  switch (e.byte) {
    case 'h': case 'H':
      end(kExitSysopHangUp, true,
          setup_.caller && setup_.caller->can_hang_up()
              ? "\r\n\r\nThe sysop has ended your call.\r\n"
              : "\r\n\r\nThe sysop has ended your visit to this door.\r\n");
    case 'l': case 'L':
      end(kExitSysopHangUp, true, "\r\n\r\nYou have been locked out by the sysop.\r\n");
    case 'd': case 'D':
      end(kExitBackToBbs, false, "\r\n\r\nThe sysop is returning you to the BBS...\r\n");
    case 'c': case 'C':
      if (!in_chat_) chat();
      else in_chat_ = false;
      break;
    default: break;
  }
}

// Sysop chat: both sides type on the caller's screen until the sysop ends
// it. Then the door's screen is put back as it was, and the wait goes on.
void Kit::chat() {
  in_chat_ = true;
  emit_kit("\x1b[0m\r\n\r\n\x1b[1;33m*** Chat with the sysop (the sysop ends it) ***\x1b[0m\r\n");
  std::deque<unsigned char> saved;
  saved.swap(keys_);
  while (in_chat_) {
    flush();
    if (keys_.empty()) {
      check_clocks();
      poll_once(next_timeout());
      continue;
    }
    const unsigned char k = keys_.front();
    keys_.pop_front();
    if (k == '\r') {
      emit_kit("\r\n");
    } else if (k == 8 || k == 127) {
      emit_kit("\b \b");
    } else if (k >= 32) {
      const char c = static_cast<char>(k);
      emit_kit(std::string_view(&c, 1));
    }
  }
  in_chat_ = false;
  emit_kit("\x1b[0m");
  emit_kit(clear_bytes());
  emit_kit(screen_.redraw());
  notice_shown_ = false;
  keys_.swap(saved);
  flush();
}

// A kit message in the middle of the door's screen: on the bottom row,
// then the cursor and colour are put back where the door left them.
void Kit::notice(std::string_view text) {
  const std::string door_colour = last_sgr_;  // the notice's own colours replace it
  emit_kit("\x1b[s\x1b[24;1H\x1b[0;1;31m");
  emit_kit(text);
  emit_kit("\x1b[0m\x1b[K\x1b[u");
  emit_kit(door_colour);
  notice_shown_ = true;
  flush();
}

void Kit::check_clocks() {
  const Millis now = clock_.now();
  if (now >= time_end_)
    end(kExitTimeUp, false, "\r\n\r\nYour time for this call is used up.\r\n");
  if (!time_warned_ && now >= time_end_ - kTimeWarning) {
    time_warned_ = true;
    notice("Less than a minute of your time is left.");
  }
  if (now - last_key_ >= kInactivityLimit) end(kExitInactive, true, idle_ending());
  if (!idle_warned_ && now - last_key_ >= kInactivityLimit - kInactivityWarning) {
    idle_warned_ = true;
    notice("Are you still there? Press a key within 10 seconds.");
  }
  if (setup_.caller && setup_.caller->watches_carrier() && now >= next_carrier_check_) {
    next_carrier_check_ = now + 1000;
    if (!setup_.caller->carrier()) end(kExitCarrierLost, false, {});
  }
  if (setup_.status_rows > 24 && now >= next_status_) {
    next_status_ = now + 1000;
    flush();  // redraws the status line when the time left changed
  }
}

// ---------------------------------------------------------------------------
// Starting a session.

namespace {

[[noreturn]] void critical_error(const std::string& why, bool stdout_is_caller) {
  // The caller must see none of this: it is for the sysop.
  FILE* out = stdout_is_caller ? stderr : stdout;
  std::fprintf(out, "Critical Error: Unable to read door information (drop) file.\n");
  if (!why.empty()) std::fprintf(out, "velloquard: %s\n", why.c_str());
  // Someone trying the door by hand at a terminal, not a host starting it.
  if (::isatty(::fileno(out)) != 0 && ::isatty(0) != 0)
    std::fprintf(out,
                 "Hint: to try the door on this terminal, run velloquard --local;\n"
                 "      to name the drop file, add -d PATH (the file or its folder).\n");
  std::fflush(out);
  throw KitEnd{0};
}

bool fd_is_stream(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode));
}

long clamp_seconds(const DropInfo& info) {
  if (!info.seconds_left) return kMaxSeconds;
  const long s = *info.seconds_left;
  // Negative and absurd values are a host's way of writing "unlimited".
  if (s < 0 || s > kMaxSeconds) return kMaxSeconds;
  // 0 is no time left, whatever the channel: only --local, which reads no
  // drop file, is a session without a limit.
  return s;
}

// Whether two descriptors are the same file, terminal or socket.
bool same_file(int a, int b) {
  struct stat sa{};
  struct stat sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void use_stdio(SessionSetup& s) {
  s.caller = std::make_unique<FdChannel>(0, 1, is_open_socket(1));
  s.raw_stdin = ::isatty(0) != 0;
}

}  // namespace

std::unique_ptr<Kit> od_init(const std::vector<std::string>& args, Clock& clock) {
  const std::string program =
      args.empty() ? std::string("velloquard") : std::filesystem::path(args[0]).filename().string();
  const ParsedOptions parsed =
      parse_options(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
  if (!parsed.error.empty()) {
    // One line that stays on screen; the whole help would scroll it away.
    std::fprintf(stderr, "%s: %s (try %s --help)\n", program.c_str(), parsed.error.c_str(),
                 program.c_str());
    throw KitEnd{kExitUsage};
  }
  const Options& o = parsed.options;
  if (o.help) {
    std::fputs(usage_text(program).c_str(), stdout);
    throw KitEnd{0};
  }
  if (o.version) {
    std::fputs(version_text().c_str(), stdout);
    throw KitEnd{0};
  }
  const bool stdout_is_caller = o.stdio || o.socket_fd.has_value() || fd_is_stream(1);

  std::optional<DropInfo> info;
  if (!o.local || o.dropfile) {
    const DropLoad load = load_drop_file(o.dropfile ? *o.dropfile : std::string("."),
                                         o.node.value_or(1));
    if (!load.info && !o.local) critical_error(load.error, stdout_is_caller);
    info = load.info;
  }
  if (o.directory && ::chdir(o.directory->c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot work in %s: %s\n", program.c_str(), o.directory->c_str(),
                 std::strerror(errno));
    throw KitEnd{kExitUsage};
  }

  SessionSetup s;
  if (info) {
    s.user_name = info->user_name;
    s.location = info->location;
    s.node = info->node > 0 ? info->node : 1;
    s.mode = info->mode;
    s.seconds_left = clamp_seconds(*info);
  }
  if (o.node && *o.node > 0) s.node = *o.node;
  s.utf8 = o.charset == Charset::utf8;
  s.probe_charset = o.charset == Charset::automatic;

  if (o.local) {
    s.caller = std::make_unique<FdChannel>(0, 1, false);
    s.local = true;
    s.utf8 = true;  // the sysop's own terminal on Linux
    s.probe_charset = false;
    s.mode = ScreenMode::ansi;
    s.raw_stdin = ::isatty(0) != 0;
    if (s.user_name.empty()) s.user_name = "Sysop";
    s.status_rows = terminal_rows(1);
  } else if (o.stdio) {
    use_stdio(s);
  } else if (o.socket_fd) {
    if (is_open_socket(*o.socket_fd)) {
      s.caller = std::make_unique<FdChannel>(*o.socket_fd, *o.socket_fd, true);
      s.telnet = !o.raw;
    } else {
      std::fprintf(stderr, "%s: descriptor %d is not an open socket; using standard I/O\n",
                   program.c_str(), *o.socket_fd);
      use_stdio(s);
    }
  } else if (info->comm == CommType::telnet && is_open_socket(info->handle)) {
    s.caller = std::make_unique<FdChannel>(info->handle, info->handle, true);
    s.telnet = !o.raw;
  } else if (info->comm == CommType::serial && info->handle > 2 && ::isatty(info->handle)) {
    // A serial line the host opened and left to us (hosts write 1 for
    // standard output here too, hence the handle above 2).
    std::string error;
    auto serial = SerialChannel::adopt(info->handle, info->port_speed, error);
    if (serial) {
      s.caller = std::move(serial);
    } else {
      std::fprintf(stderr, "%s: %s; using standard I/O\n", program.c_str(), error.c_str());
      use_stdio(s);
    }
  } else if (info->comm == CommType::serial && info->com_port > 0) {
    std::string error;
    const std::string device = "/dev/ttyS" + std::to_string(info->com_port - 1);
    auto serial = SerialChannel::open(device, info->port_speed > 0 ? info->port_speed : 38400,
                                      error);
    // A port with no carrier at start has no caller on it: hosts that bridge
    // callers to standard I/O still write COMn: into the older formats.
    if (serial && serial->carrier()) {
      s.caller = std::move(serial);
    } else {
      use_stdio(s);
    }
  } else {
    use_stdio(s);
  }

  // The sysop's console: a terminal on standard input and output while the
  // caller is elsewhere (a socket or serial line sits above descriptor 2).
  const bool caller_on_stdio = !o.local && s.caller->poll_fd() == 0;
  if (!o.local && !caller_on_stdio && ::isatty(0) && ::isatty(1)) {
    s.console_in = 0;
    s.console_out = 1;
    s.raw_stdin = true;
    s.status_rows = terminal_rows(1);
  }
  // Standard error is for the sysop. A host that runs the door on the
  // caller's own pty (or hands the caller's socket over as descriptor 2)
  // would put it on the caller's screen, in the middle of a drawn screen:
  // there it goes nowhere instead.
  if (!o.local && (same_file(2, s.caller->poll_fd()) || (caller_on_stdio && same_file(2, 1)))) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, 2);
      ::close(null_fd);
    }
  }
  auto kit = std::make_unique<Kit>(std::move(s), clock);
  kit->detect_charset();
  return kit;
}

}  // namespace vq::kit
