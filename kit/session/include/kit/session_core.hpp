// The session's core: everything a session decides, with nothing of the
// outside world in it. It is fed the caller's and the console's bytes and
// the time, and answers with bytes for each side and, once, an ending. The
// loop in od.cpp waits, feeds it and carries out what it answers; a test
// drives it directly.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/charset_probe.hpp"
#include "kit/keys.hpp"
#include "kit/screen_mode.hpp"
#include "kit/screen_model.hpp"
#include "kit/session_limits.hpp"
#include "kit/telnet.hpp"

namespace vq::kit {

// How the session ends: the exit code, whether the line is dropped, and
// the last words the caller gets (none when the caller is gone).
struct Ending {
  int code = 0;
  bool hang_up = false;
  std::string words;
  bool operator==(const Ending&) const = default;
};

struct CoreSetup {
  bool telnet = false;  // the caller's stream carries telnet
  bool utf8 = false;    // translate CP437 output to UTF-8 for the caller
  ScreenMode mode = ScreenMode::ansi;
  bool local = false;        // the caller is the sysop on this terminal (keys are sysop keys too)
  bool console = false;      // a sysop's terminal beside a remote caller
  int status_rows = 0;       // rows of the terminal that shows the status line (> 24 to show it)
  bool can_hang_up = false;  // the caller's line can be dropped from here
  std::string user_name;
  std::string location;
  int node = 1;
  long seconds_left = kMaxSeconds;
};

class SessionCore {
 public:
  SessionCore(CoreSetup setup, Millis now);

  // ---- The door's output.
  // The door's own bytes (its screen), CP437.
  void door_text(std::string_view bytes);
  // Clears the caller's screen and sets the kit's colour.
  void door_clear();
  // Places the cursor (1-based).
  void door_cursor(int row, int col);
  // The cursor of the sysop's terminal (the caller sees nothing of it).
  void show_local_cursor(bool shown);

  // ---- Input, after every wait (empty when nothing came): bytes as they
  // came off each line. Keys for the door queue up; sysop keys act.
  void feed_caller(std::span<const unsigned char> wire, Millis now);
  void feed_console(std::span<const unsigned char> bytes, Millis now);
  // The caller's input ended. During the charset question the keys typed
  // before go to the door first; otherwise the session ends at once.
  void caller_hung_up();
  bool caller_gone() const { return caller_gone_; }
  void console_gone() { console_ = false; }

  // The next key for the door, if one is there.
  std::optional<unsigned char> take_key();
  bool has_keys() const { return !keys_.empty(); }

  // ---- Time. Limits, warnings and the status line's clock.
  void tick(Millis now);
  // Whether the status line's second has come (it is then drawn on flush).
  bool status_due(Millis now);
  // When the core next has something to do on its own.
  Millis next_deadline(Millis now) const;
  long seconds_left(Millis now) const;
  // A write to the caller may wait for room only as long as the caller may
  // stay without a key, and never past the end of their time.
  Millis write_deadline() const;
  // The ending for a caller who took no output until write_deadline().
  Ending stalled_ending(Millis now) const;

  // ---- The charset question (see charset_probe.hpp).
  void start_probe();
  bool probe_answered() const { return positions_.size() >= 2; }
  void finish_probe();

  // ---- Chat: while it lasts, the door waits.
  bool in_chat() const { return in_chat_; }

  // ---- What to do.
  // Set once: the session ends; nothing is fed after.
  const std::optional<Ending>& ending() const { return ending_; }
  // Something was written that should leave now (a notice).
  bool take_flush_wanted();
  // Brings the status line up to date: redrawn only when its text changed
  // or the screen was cleared under it.
  void update_status(Millis now);
  // Bytes for the caller's line, ready to send (telnet, translation done).
  std::string take_caller_output();
  std::string take_console_output();
  // Telnet's answers, which go out at once, ahead of anything buffered.
  std::string take_reply();
  // Adds the ending's last words to the caller's output; for carrier loss
  // drops what was pending instead (nobody is there to read it).
  void write_last_words(const Ending& e);
  // Hands the sysop's terminal back as it was (no scroll region, cursor
  // shown, cleared), once: the bytes for the caller's line (in a local
  // session) and for the console; both empty when there is none.
  struct Handback {
    std::string caller;
    std::string console;
  };
  Handback hand_back_terminal();

 private:
  enum class Source { caller, console };
  void emit(std::string_view bytes);      // the door's screen
  void emit_kit(std::string_view bytes);  // the kit's own texts over it
  void emit_caller_only(std::string_view bytes);
  void emit_console_only(std::string_view bytes);
  std::string clear_bytes() const;
  void take_events(Source source, std::deque<KeyEvent>& events, Millis now);
  void take(Source source, const KeyEvent& e, Millis now);
  void sysop_key(const KeyEvent& e, Millis now);
  void start_chat();
  void end_chat();
  void chat_key(unsigned char k);
  void notice(std::string_view text);
  void end(int code, bool hang_up, std::string words);
  std::string idle_ending() const;
  std::string status_line(Millis now) const;

  CoreSetup setup_;
  TelnetFilter telnet_;
  PositionAnswers answers_;
  std::vector<CursorPosition> positions_;
  KeyDecoder caller_keys_;
  KeyDecoder console_keys_;
  std::deque<unsigned char> keys_;
  std::deque<unsigned char> saved_keys_;  // the door's keys while a chat lasts
  std::string caller_out_;
  std::string console_out_;
  std::string reply_;
  Millis time_end_;
  Millis last_key_;
  bool time_warned_ = false;
  bool idle_warned_ = false;
  bool console_ = false;
  bool local_cursor_hidden_ = false;
  Millis next_status_ = 0;
  std::string status_drawn_;  // the status line as last drawn
  bool status_dirty_ = true;  // the screen was cleared since
  bool in_chat_ = false;
  bool drop_batch_ = false;    // a chat just ended: the rest of this input goes with it
  ScreenModel screen_;         // the door's screen, to put back after the kit wrote over it
  bool notice_shown_ = false;  // a notice covers row 24
  bool flush_wanted_ = false;
  bool probing_ = false;      // the charset question waits for answers
  bool caller_gone_ = false;  // the caller's input ended during the probe
  std::optional<Ending> ending_;
};

}  // namespace vq::kit
