// The soak: the built door under a stream of hostile input for a set time.
// A caller at every screen (menu, each add-form field, Correct, Add Another,
// search term, both pagers) sends random bytes, telnet commands, escape
// sequences and megabyte pastes, on a plain line and on a telnet socket.
// After each burst the door must still answer and find its way back to the
// menu, with the menu drawn as it was; the list file must hold whole lines
// only, exactly one per entry the door confirmed; the door's memory must
// stay flat; and every session must end cleanly with Q.
//
//     soak [--seconds N] [--seed S] [--paste-bytes N]
//
// The bytes sent depend only on the seed, which is printed first and again
// on failure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/telnet.hpp"
#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/vt_screen.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::DoorProcess;
using Steady = std::chrono::steady_clock;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Settings {
  double seconds = 120;
  unsigned long seed = 0;
  std::size_t paste_bytes = 1 << 20;
};

struct Totals {
  int sessions = 0;
  int bursts = 0;
  std::size_t bytes = 0;
  int pastes = 0;
  int entries = 0;
  long rss_first_kb = 0;
  long rss_most_kb = 0;
};

long rss_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

constexpr std::string_view kAnother = "\x1b[14;67H";  // the cursor put at Add Another

// What the soak has taken from a door's output so far.
struct Seen {
  std::unique_ptr<kit::TelnetFilter> telnet;  // on a telnet line: strips the protocol
  std::string carry;                          // the last bytes, in case a prompt was cut in two
  int confirmed = 0;
};

// Where the door waits, told by where its cursor is.
enum class Place { menu, field, correct, another, other };

Place place_of(const test::VtScreen& s) {
  const int row = s.cursor_row();
  const int col = s.cursor_col();
  if (row == 13 && col == 23) return Place::menu;
  if (row == 12 && col == 67) return Place::correct;
  if (row == 14 && col == 67) return Place::another;
  if ((row == 4 || row == 5) && col >= 54 && col <= 71) return Place::field;
  if ((row == 6 || row == 8 || row == 10) && col >= 64 && col <= 68) return Place::field;
  return Place::other;  // a pager prompt or a message waiting for a key
}

class Soak {
 public:
  Soak(const Settings& settings) : set_(settings), rng_(settings.seed) {}

  Totals run() {
    const auto until =
        Steady::now() + std::chrono::milliseconds(static_cast<long long>(set_.seconds * 1000));
    // Both kinds of line take part; after that a session starts only when
    // there is time for its opening paste.
    for (int n = 0; n < 2 || until - Steady::now() > 25s; ++n) session(n % 2 == 1, until);
    return totals_;
  }

 private:
  // The bytes a hostile caller sends. No Q: a caller who quits ends the
  // session, and the soak wants long ones; every other byte can come.
  std::string burst(bool paste_allowed) {
    std::string out;
    auto byte = [this] {
      unsigned char b;
      do b = static_cast<unsigned char>(rng_());
      while (b == 'Q' || b == 'q');
      return static_cast<char>(b);
    };
    // A paste now and then: it costs the door (and the soak) the most time.
    const unsigned kind = static_cast<unsigned>(rng_() % 8);
    switch (kind < 7 ? kind % 3 : paste_allowed ? 3 : 0) {
      case 0: {  // random bytes
        const std::size_t n = 1 + rng_() % 4096;
        for (std::size_t i = 0; i < n; ++i) out += byte();
        break;
      }
      case 1: {  // telnet commands, whole, split, cut short or unknown
        const int n = 1 + static_cast<int>(rng_() % 40);
        for (int i = 0; i < n; ++i) {
          const unsigned char opt =
              static_cast<unsigned char>(rng_() % 8 == 0 ? rng_() : rng_() % 50);
          switch (rng_() % 6) {
            case 0:
              out += std::string("\xff") + static_cast<char>(0xfb + rng_() % 4) +
                     static_cast<char>(opt);
              break;
            case 1: {
              out += std::string("\xff\xfa") + static_cast<char>(opt);
              const std::size_t len = rng_() % 3 == 0 ? 5000 : rng_() % 20;
              for (std::size_t j = 0; j < len; ++j) out += byte();
              if (rng_() % 4) out += "\xff\xf0";
              break;
            }
            case 2:
              out += std::string("\xff") + static_cast<char>(0xf1 + rng_() % 9);
              break;
            case 3:
              out += "\xff\xff";
              break;
            case 4:
              out += "\xff";
              break;
            default:
              out += byte();
              break;
          }
        }
        break;
      }
      case 2: {  // escape sequences, sane and not
        const int n = 1 + static_cast<int>(rng_() % 60);
        for (int i = 0; i < n; ++i) {
          switch (rng_() % 7) {
            case 0:
              out += "\x1b[" + std::to_string(rng_() % 100) + ";" + std::to_string(rng_() % 100) +
                     static_cast<char>('@' + rng_() % 60);
              break;
            case 1:
              out += std::string("\x1bO") + static_cast<char>('A' + rng_() % 26);
              break;
            case 2:
              out += "\x1b";
              break;
            case 3:
              out += "\x1b[" + std::string(rng_() % 2000, '9');
              break;
            case 4:
              out += "\x1b]0;" + std::string(rng_() % 300, 'x') + "\x07";
              break;
            case 5:
              out += "\x1b[200~" + std::string(rng_() % 200, 'p') + "\x1b[201~";
              break;
            default:
              out += "\x1b\x1b[A\x1b";
              break;
          }
        }
        break;
      }
      default: {  // a paste far larger than any field
        ++totals_.pastes;
        out.reserve(set_.paste_bytes);
        while (out.size() < set_.paste_bytes) {
          const unsigned r = static_cast<unsigned>(rng_() % 64);
          out += r == 0 ? '\r' : r == 1 ? '\n' : static_cast<char>(' ' + rng_() % 95);
          if (out.back() == 'Q' || out.back() == 'q') out.back() = '.';
        }
        break;
      }
    }
    return out;
  }

  // From the menu to one of the places the door waits.
  std::string way_to_a_screen() {
    const std::string phone = std::to_string(100 + rng_() % 900) + "\r" +
                              std::to_string(100 + rng_() % 900) + "\r" +
                              std::to_string(1000 + rng_() % 9000) + "\r";
    switch (rng_() % 10) {
      case 0:
        return "";  // menu
      case 1:
        return "A";  // name
      case 2:
        return "ASoak\r";  // area code
      case 3:
        return "ASoak\r555\r";  // prefix
      case 4:
        return "ASoak\r555\r123\r";  // last four
      case 5:
        return "ASoak\r" + phone;  // Correct
      case 6:
        return "ASoak\r" + phone + "y";  // Add Another
      case 7:
        return "S";  // search term
      case 8:
        return "So\r";  // search pager
      default:
        return "V";  // view pager
    }
  }

  void check(bool ok, const std::string& what) {
    if (!ok) throw Failure(what);
  }

  // Takes what the door sent into the screen, a piece at a time, counting
  // the Add Another prompts (each one follows an entry the door wrote). The
  // door's output is dropped once seen: a paste can make a lot of it.
  const test::VtScreen& screen(DoorProcess& door, test::VtScreen& vt, Seen& seen) {
    std::string got = door.take_output();
    if (seen.telnet) {
      // What a terminal shows: the door's answers to telnet commands are
      // protocol, not text.
      std::string data;
      std::string reply;
      seen.telnet->receive(
          std::span(reinterpret_cast<const unsigned char*>(got.data()), got.size()), data, reply);
      got.swap(data);
    }
    got.insert(0, seen.carry);
    for (std::size_t at = 0; (at = got.find(kAnother, at)) != std::string::npos; ++at)
      ++seen.confirmed;
    for (std::size_t at = seen.carry.size(); at < got.size(); at += 65536)
      vt.feed(std::string_view(got).substr(at, 65536));
    seen.carry = got.substr(got.size() - std::min(got.size(), kAnother.size() - 1));
    return vt;
  }

  // Brings the door back to the menu from wherever the burst left it.
  void back_to_menu(DoorProcess& door, test::VtScreen& vt, Seen& seen, bool telnet) {
    // End a subnegotiation the burst left open, and let a cut escape expire.
    if (telnet) door.send("\xff\xf0");
    for (int step = 0; step < 400; ++step) {
      door.settle(120ms, 20s);
      const Place p = place_of(screen(door, vt, seen));
      if (p == Place::menu) return;
      switch (p) {
        case Place::field:
          door.send("\r");
          break;
        case Place::correct:
          door.send("y");
          break;
        case Place::another:
          door.send("n");
          break;
        default:
          door.send("x");
          break;
      }
    }
    throw Failure("the door did not come back to the menu (cursor at " +
                  std::to_string(vt.cursor_row()) + "," + std::to_string(vt.cursor_col()) + "):\n" +
                  vt.text());
  }

  static std::string menu_box(const test::VtScreen& s) {
    std::string box;
    for (int row = 1; row <= 24; ++row)
      for (int col = 1; col <= 48; ++col) box += s.cell(row, col).ch;
    return box;
  }

  void session(bool telnet, Steady::time_point until) {
    ++totals_.sessions;
    test::TempDir dir;
    std::string start;
    for (int i = 0; i < 30; ++i) {
      std::string name = "Board " + std::to_string(i);
      name.resize(26, ' ');
      start +=
          name + "555-200-" + std::to_string(1000 + i) + "   Added Sat Mar 05 14:03:09 1994\r\n";
    }
    dir.write("BBS.TXT", start);
    DoorProcess::Options o;
    o.cwd = dir.path();
    if (telnet) {
      o.mode = DoorProcess::Mode::socket;
      dir.write("door32.sys", test::door32_sys(2, o.fd_number, "Soak Caller", 600));
    } else {
      dir.write("DOOR32.SYS", test::door32_sys(0, -1, "Soak Caller", 600));
    }
    DoorProcess door(o);
    test::VtScreen vt;
    Seen seen;
    if (telnet) seen.telnet = std::make_unique<kit::TelnetFilter>();
    check(door.wait_for("\x1b[13;23H", 10s), "no menu at start-up");
    door.settle(100ms);
    const std::string box = menu_box(screen(door, vt, seen));

    // The first burst is a paste, so that what the allocator keeps from it
    // is in the baseline. Sessions last half the run or 30 s, whichever is
    // shorter, so that a plain line and a telnet socket both take part.
    const auto session_end =
        std::min(until, Steady::now() + std::chrono::milliseconds(static_cast<long long>(
                                            std::min(30.0, set_.seconds / 2) * 1000)));
    long baseline = -1;
    for (int round = 0; round == 0 || Steady::now() < session_end; ++round) {
      door.send(way_to_a_screen());
      door.settle(30ms);
      std::string bytes;
      if (round == 0) {
        while (bytes.size() < set_.paste_bytes) bytes = burst(true);
      } else {
        // No paste when the time is nearly up: one can take half a minute.
        bytes = burst(session_end - Steady::now() > 20s);
      }
      // In pieces: a door kept busy by what it was sent (a paste that adds
      // thousands of entries, each checked against the whole list) is slow,
      // not stuck, as long as it keeps taking input.
      for (std::size_t at = 0; at < bytes.size(); at += 16384)
        door.send(std::string_view(bytes).substr(at, 16384));
      ++totals_.bursts;
      totals_.bytes += bytes.size();
      back_to_menu(door, vt, seen, telnet);
      check(menu_box(vt) == box, "the menu is not drawn as it was after burst " +
                                     std::to_string(totals_.bursts) + ":\n" + vt.text());
      if (round == 0) baseline = rss_kb(door.pid());
    }
    const long rss = rss_kb(door.pid());
    if (totals_.rss_first_kb == 0) totals_.rss_first_kb = baseline;
    totals_.rss_most_kb = std::max(totals_.rss_most_kb, rss);
#ifndef VQ_SANITIZED
    // Under the sanitizers freed memory is held back on purpose; elsewhere a
    // door that grows with what it was sent is a leak.
    check(rss <= baseline + 2048,
          "memory grew from " + std::to_string(baseline) + " kB to " + std::to_string(rss) + " kB");
#endif

    // The view and back: the whole menu is drawn afresh, and must look the same.
    door.send("V");
    back_to_menu(door, vt, seen, telnet);
    check(menu_box(vt) == box, "the menu is not drawn as it was:\n" + vt.text());
    door.send("Q");
    const int code = door.wait_exit(10s);
    check(code == 40, "the session did not end cleanly with Q: exit " + std::to_string(code));

    // The file: what was there, then whole lines, one per confirmed entry.
    const std::string file = dir.read("BBS.TXT");
    check(file.substr(0, start.size()) == start, "the original lines changed");
    const std::regex record(R"([\x20-\x7e]{26}\d{0,3}-\d{0,3}-\d{0,4}   Added .{24})");
    int lines = 0;
    for (std::size_t at = start.size(); at < file.size(); ++lines) {
      const std::size_t end = file.find("\r\n", at);
      check(end != std::string::npos, "an unended line: " + file.substr(at));
      const std::string line = file.substr(at, end - at);
      check(std::regex_match(line, record), "not a whole record: " + line);
      at = end + 2;
    }
    screen(door, vt, seen);
    const int confirmed = seen.confirmed;
    check(lines == confirmed, std::to_string(lines) + " entries in the file, " +
                                  std::to_string(confirmed) + " confirmed");
    totals_.entries += lines;
  }

  Settings set_;
  std::mt19937_64 rng_;
  Totals totals_;
};

}  // namespace
}  // namespace vq

int main(int argc, char** argv) {
  vq::Settings set;
  set.seed =
      static_cast<unsigned long>(std::chrono::system_clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--seconds")
      set.seconds = std::atof(argv[i + 1]);
    else if (opt == "--seed")
      set.seed = std::strtoul(argv[i + 1], nullptr, 10);
    else if (opt == "--paste-bytes")
      set.paste_bytes = std::strtoul(argv[i + 1], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: soak [--seconds N] [--seed S] [--paste-bytes N]\n");
      return 64;
    }
  }
  std::printf("soak: seed %lu, %.0f s\n", set.seed, set.seconds);
  std::fflush(stdout);
  const auto started = std::chrono::steady_clock::now();
  try {
    const vq::Totals t = vq::Soak(set).run();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf(
        "soak passed in %.0f s: %d sessions, %d bursts, %zu bytes sent (%d pastes of %zu bytes), "
        "%d entries confirmed and found whole, door RSS %ld kB after the first paste, %ld kB at "
        "most "
        "at a session's end\n",
        took, t.sessions, t.bursts, t.bytes, t.pastes, set.paste_bytes, t.entries, t.rss_first_kb,
        t.rss_most_kb);
    return 0;
  } catch (const std::exception& e) {
    std::printf("soak FAILED (seed %lu): %s\n", set.seed, e.what());
    return 1;
  }
}
