// The door kit's session: the od_ operations the door calls, and the kit's
// own work while the door waits for a key (carrier, time limit, inactivity,
// the sysop's console). A session ends by throwing KitEnd from inside one of
// these calls; main catches it, and the terminal is restored on the way out.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/options.hpp"
#include "kit/poller.hpp"
#include "kit/session_core.hpp"
#include "kit/session_io.hpp"
#include "kit/session_limits.hpp"

namespace vq::kit {

// Everything a session needs to know, decided by od_init (or by a test);
// the channels come with the SessionIo.
struct SessionSetup : CoreSetup {
  bool probe_charset = false;  // ask the caller's terminal whether it is UTF-8 (sets utf8)
};

// The characters a line read by od_input_str may hold: the byte values
// from `low` to `high`. Backspace and DEL always edit, Enter always ends.
struct Chars {
  unsigned char low;
  unsigned char high;
};
namespace chars {
inline constexpr Chars printable{32, 126};  // ASCII letters, digits, signs and space
inline constexpr Chars digits{'0', '9'};
inline constexpr Chars cp437_text{32, 255};  // printable ASCII and every CP437 character above it
}  // namespace chars

class Kit {
 public:
  Kit(const SessionSetup& setup, std::unique_ptr<SessionIo> io);
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // Before the first screen, when the setup asks for it: finds out whether
  // the caller's terminal shows UTF-8 (see charset_probe.hpp) and translates
  // for it from then on. Keys typed meanwhile are kept; the terminal's
  // answers never reach the door, even when they come late.
  void detect_charset();

  // Clears the caller's screen (form feed, and in ANSI ESC[2J ESC[H after it)
  // and re-sends the kit's colour.
  void od_clr_scr();
  // Sends bytes unchanged. Formatted output is a string built first, with
  // std::to_string and the like: a caller's text is only ever a value.
  void od_disp_str(std::string_view text);
  // Places the cursor (1-based): ANSI ESC[r;cH, AVATAR 22 8 r c. A session
  // set up as plain text runs as ANSI.
  void od_set_cursor(int row, int col);
  // The next key from the caller or the local keyboard; waits when `wait`.
  // Returns -1 only when not waiting and no key is there.
  int od_get_key(bool wait);
  // Reads a line: characters of `allowed` while fewer than `max` are held
  // (others are dropped, not echoed), Backspace or DEL removes one, Enter
  // ends. Sends LF CR at the end.
  std::string od_input_str(std::size_t max, Chars allowed);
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

  // The caller's name (control bytes shown as "?") and node, from the drop file.
  const std::string& user_name() const { return user_name_; }
  int node() const { return node_; }
  // Run by hand (--local): the caller is the sysop at this terminal, whose
  // standard error shows on the same screen as the session.
  bool local() const { return local_; }
  long seconds_left();

 private:
  Clock& clock() { return io_->clock(); }
  [[noreturn]] void end(const Ending& e);
  [[noreturn]] void end_now();  // the core has decided
  void send_to_caller(std::string_view bytes);
  int next_key(bool wait);
  void poll_once(Millis timeout);
  void run_chat();
  Millis next_timeout();
  void check_clocks();
  void check_carrier();
  void finish_terminal();

  std::unique_ptr<SessionIo> io_;
  SessionCore core_;
  std::string user_name_;
  int node_;
  bool local_;
  bool probe_charset_;
  Millis next_carrier_check_ = 0;
  Millis next_tend_ = 0;
  bool chatting_ = false;
  // Set while end() writes the last words and hands the terminal back: a
  // write that fails meanwhile ends nothing a second time.
  bool ending_ = false;
};

// What the program starting a session tells the kit.
struct StartSettings {
  std::string program;  // names the program in the sysop's messages
  Options options;
  // Shown after the report of an unreadable drop file when someone seems
  // to be trying the program by hand at a terminal (empty: nothing).
  std::string drop_file_hint;
};

// Finds and reads the drop file, opens what the launch plan names and
// starts the session; every wait goes through `poller`. An unreadable drop
// file is reported here and ends with KitEnd (0), a folder that cannot be
// entered with KitEnd (64), before anything is sent to a caller.
std::unique_ptr<Kit> od_init(const StartSettings& settings, Poller& poller);

}  // namespace vq::kit
