// The door kit's session: the od_ operations the door calls, and the kit's
// own work while the door waits for a key (carrier, time limit, inactivity,
// the sysop's console). A session ends by throwing KitEnd from inside one of
// these calls; main catches it, and the terminal is restored on the way out.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/channel.hpp"
#include "kit/charset_probe.hpp"
#include "kit/clock.hpp"
#include "kit/dropfile.hpp"
#include "kit/keys.hpp"
#include "kit/screen_model.hpp"
#include "kit/telnet.hpp"
#include "kit/terminal.hpp"

namespace vq::kit {

// Thrown when the session ends; `code` is the errorlevel / exit code.
struct KitEnd {
  int code;
};

// Exit codes of the kit's own endings.
inline constexpr int kExitCarrierLost = 1;
inline constexpr int kExitSysopHangUp = 2;
inline constexpr int kExitTimeUp = 3;
inline constexpr int kExitInactive = 4;
inline constexpr int kExitBackToBbs = 5;
inline constexpr int kExitUsage = 64;

inline constexpr Millis kInactivityLimit = 200'000;
inline constexpr Millis kInactivityWarning = 10'000;  // before the limit
inline constexpr Millis kTimeWarning = 60'000;        // before the time is used up
inline constexpr long kMaxSeconds = 24L * 60 * 60;    // "unlimited" and absurd values

// Everything a session needs, decided by od_init (or by a test).
struct SessionSetup {
  std::unique_ptr<Channel> caller;
  bool telnet = false;       // the caller's stream carries telnet
  bool utf8 = false;         // translate CP437 output to UTF-8 for the caller
  bool probe_charset = false;  // ask the caller's terminal whether it is UTF-8 (sets utf8)
  ScreenMode mode = ScreenMode::ansi;
  bool local = false;        // the caller is the sysop on this terminal (keys are sysop keys too)
  int console_in = -1;       // the sysop's terminal beside a remote caller; -1 none
  int console_out = -1;
  int status_rows = 0;       // rows of the terminal that shows the status line (> 24 to show it)
  std::string user_name;
  std::string location;
  int node = 1;
  long seconds_left = kMaxSeconds;
  bool raw_stdin = false;    // put a terminal on standard input in raw mode
};

class Kit {
 public:
  Kit(SessionSetup setup, Clock& clock);
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // Before the first screen, when the setup asks for it: finds out whether
  // the caller's terminal shows UTF-8 (see charset_probe.hpp) and translates
  // for it from then on. Keys typed meanwhile are kept; the terminal's
  // answers never reach the door, even when they come late.
  void detect_charset();
  bool translates_to_utf8() const { return setup_.utf8; }

  // Clears the caller's screen (form feed, and in ANSI ESC[2J ESC[H after it)
  // and re-sends the kit's colour.
  void od_clr_scr();
  // Sends bytes unchanged.
  void od_disp_str(std::string_view text);
  // Places the cursor (1-based): ANSI ESC[r;cH, AVATAR 22 8 r c. A session
  // set up as plain text runs as ANSI.
  void od_set_cursor(int row, int col);
  // printf into a 512-byte buffer (cut there, never past it); the result is
  // sent as it is: an at sign or backquote in a value is just a character.
  void od_printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The next key from the caller or the local keyboard; waits when `wait`.
  // Returns -1 only when not waiting and no key is there.
  int od_get_key(bool wait);
  // Reads a line into `buffer` (at least max + 1 bytes): characters from
  // `low` to `high` while fewer than `max` are held, Backspace or DEL
  // removes one, Enter ends. Sends LF CR at the end.
  void od_input_str(char* buffer, int max, unsigned char low, unsigned char high);
  // Ends the session with `errorlevel`; drops the connection when `hang_up`.
  [[noreturn]] void od_exit(int errorlevel, bool hang_up);

  // Local console only (the caller sees nothing of these).
  void hide_local_cursor();
  void show_local_cursor();
  // A pause that still notices signals; output is flushed first.
  void pause_ms(int ms);
  // Shows what was written for up to `ms`, or until a key: returns that key
  // (taken, the door does not see it again), or -1 when none came. Carrier
  // loss, signals and the time and inactivity limits end it as any wait.
  int wait_key_ms(int ms);

  // Sends everything buffered.
  void flush();

  // For long work outside the kit, such as a scan of a large list, called
  // often: a signal ends the session at once, and every few milliseconds
  // the caller's line is looked at, so that a hang-up ends it too. Keys
  // that came meanwhile are kept. Cheap enough to call per block read.
  void tend();
  // Waits up to `ms` for something outside the session (a lock another
  // program holds), noticing signals and a hang-up as tend() does. False
  // once the session's own deadline (time left, inactivity) has come.
  bool wait_outside(int ms);

  const std::string& user_name() const { return setup_.user_name; }
  long seconds_left() const;

 private:
  enum class Source { caller, console };
  void emit(std::string_view bytes);      // the door's screen
  void emit_kit(std::string_view bytes);  // the kit's own texts over it
  std::string clear_bytes() const;
  std::string_view idle_ending() const;
  Millis write_deadline() const;
  void send_to_caller(std::string_view bytes);
  void emit_console_only(std::string_view bytes);
  void emit_caller_only(std::string_view bytes);
  void track_sgr(std::string_view bytes);
  [[noreturn]] void end(int code, bool hang_up, std::string_view message);
  int next_key(bool wait);
  void poll_once(Millis timeout);
  Millis next_timeout();
  void check_clocks();
  void take(Source source, const KeyEvent& e);
  void sysop_key(const KeyEvent& e);
  void chat();
  void notice(std::string_view text);
  std::string status_line();
  void finish_terminal();

  SessionSetup setup_;
  Clock& clock_;
  RawMode raw_;
  SignalWatch signals_;
  TelnetFilter telnet_;
  PositionAnswers answers_;
  std::vector<CursorPosition> positions_;
  KeyDecoder caller_keys_;
  KeyDecoder console_keys_;
  std::deque<unsigned char> keys_;
  std::deque<KeyEvent> sysop_events_;
  std::string caller_out_;
  std::string console_out_;
  std::string last_sgr_;  // the colour the caller's terminal is in, to put back after a notice
  Millis time_end_;
  Millis last_key_;
  bool time_warned_ = false;
  bool idle_warned_ = false;
  bool console_alive_ = false;
  // The local console as a channel, made once: its writer is opened once.
  std::unique_ptr<FdChannel> console_;
  bool local_cursor_hidden_ = false;
  Millis next_status_ = 0;
  std::string status_drawn_;   // the status line as last drawn
  bool status_dirty_ = true;   // the screen was cleared since
  Millis next_carrier_check_ = 0;
  Millis next_tend_ = 0;
  bool in_chat_ = false;
  ScreenModel screen_;         // the door's screen, to put back after the kit wrote over it
  bool notice_shown_ = false;  // a notice covers row 24
  bool probing_ = false;        // detect_charset() is waiting for answers
  bool caller_closed_ = false;  // the caller's input ended during the probe
};

// Parses the command line, finds and reads the drop file, opens the caller's
// channel and starts the session. --help, --version, a bad option and an
// unreadable drop file are reported here and end with KitEnd (64 for a bad
// option, 0 otherwise) before anything is sent to a caller.
std::unique_ptr<Kit> od_init(const std::vector<std::string>& args, Clock& clock);

}  // namespace vq::kit
