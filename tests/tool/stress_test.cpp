// The built velloquard-list under stress: killed at random moments of a
// rewrite, and run over and over while eight doors add entries to the list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/door_process.hpp"
#include "tests/support/labels.hpp"
#include "tool/tool.hpp"

// Handed to posix_spawn so that the tool runs with this test's environment.
extern char** environ;

namespace vq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DoorProcess;

// Pads the name to 26 columns, then adds the phone and a fixed "Added" stamp ending in CRLF.
// "Alpha" gets 21 spaces, so its phone starts at column 26.
std::string rec(const std::string& name, const std::string& phone) {
  std::string line = name;
  line.resize(26, ' ');
  return line + phone + "   Added Sat Mar 05 14:03:09 1994\r\n";
}

// Starts the tool with `args`, its output going to `out_file` (or nowhere).
pid_t start_tool(const std::vector<std::string>& args, const std::string& out_file = "/dev/null") {
  std::vector<std::string> all = {VQ_TOOL_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is truncated on each start, so `out_file` holds only this run's output.
  // Standard error is discarded.
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // Gives -1 when the spawn fails; callers check for a pid above zero.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_tool(pid_t pid) {
  int status = 0;
  // -1000 lies outside every exit code (0 to 255) and every negated signal, so a failed wait
  // cannot pass for a result.
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  // A SIGKILL comes back as -9, the value the kill test compares against.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Calls the tool's entry point inside this process, with -f naming the list. It expects exit 0 and
// returns what was written to standard output.
std::string run_in_process(const fs::path& list, std::vector<std::string> args) {
  args.insert(args.begin(), {"-f", list.string()});
  std::ostringstream out, err;
  EXPECT_EQ(tool::run(args, out, err), 0) << err.str();
  return out.str();
}

VQ_LABELLED_TEST(stress, Stress, AToolKilledAtRandomLeavesTheOldListOrTheNewOneWhole) {
  // A list long enough for a rewrite to take a while, with numbers listed
  // twice so that dedupe has work.
  std::mt19937 random(1994);
  std::string original;
  // The last part of each number is drawn from only 100 values, giving 100000 possible numbers for
  // 60000 draws. Repeats are then likely, and the random names leave the list unsorted.
  for (int i = 0; i < 60000; ++i) {
    char phone[16];
    std::snprintf(phone, sizeof phone, "555-%03d-%04d", static_cast<int>(random() % 1000),
                  static_cast<int>(random() % 100));
    original += rec("Board " + std::to_string(random() % 100000), phone);
  }
  test::TempDir dir;
  const fs::path list = dir.path() / "BBS.TXT";
  std::map<std::string, std::string> done;  // command -> the list it makes
  // Each command's result is worked out once from the same original. Asserting that it differs
  // lets every later round tell the old list from the new one.
  for (const std::string command : {"sort", "dedupe"}) {
    dir.write("BBS.TXT", original);
    run_in_process(list, {command});
    done[command] = dir.read("BBS.TXT");
    ASSERT_NE(done[command], original) << command;
  }
  // How long a whole run takes, to spread the kills over it.
  dir.write("BBS.TXT", original);
  const auto t0 = std::chrono::steady_clock::now();
  // One whole sort, run as a process, sets the time scale for the kills.
  ASSERT_EQ(wait_tool(start_tool({"-f", list.string(), "sort"})), 0);
  const auto whole =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  int killed = 0, old_seen = 0, new_seen = 0;
  for (int round = 0; round < 40; ++round) {
    const std::string command = round % 2 == 0 ? "sort" : "dedupe";
    SCOPED_TRACE("round " + std::to_string(round) + ", " + command);
    // Clears temporary names and backups the last round left, so each round starts from the
    // original list alone.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove(e.path());
    dir.write("BBS.TXT", original);
    const pid_t pid = start_tool({"-f", list.string(), command});
    ASSERT_GT(pid, 0);
    // The delay is uniform from zero to 5/4 of a whole run, plus 1 so the modulus is never zero. A
    // 400000 µs run gives delays up to 500000 µs, so some kills land after the tool has already
    // finished.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (whole.count() * 5 / 4 + 1)));
    ::kill(pid, SIGKILL);
    // Counts only runs that SIGKILL actually ended; a run that finished first exits 0.
    if (wait_tool(pid) == -SIGKILL) ++killed;
    const std::string now = dir.read("BBS.TXT");
    if (now == original) {
      ++old_seen;
    } else {
      // Sizes are compared first for a short message. ASSERT_TRUE then keeps gtest from printing
      // two multi-megabyte strings.
      ASSERT_EQ(now.size(), done[command].size()) << "neither the old list nor the new one";
      ASSERT_TRUE(now == done[command]) << "neither the old list nor the new one";
      ++new_seen;
    }
    if (fs::exists(dir.path() / "BBS.TXT.bak")) {
      EXPECT_TRUE(dir.read("BBS.TXT.bak") == original) << "the backup is not the old list";
    }
    // The next run removes what the killed one left, and finishes the work.
    ASSERT_EQ(wait_tool(start_tool({"-f", list.string(), command})), 0);
    // Whether the killed run left the old list or the new one, a complete run must reach the same
    // result.
    EXPECT_TRUE(dir.read("BBS.TXT") == done[command]);
    // Only the list and its backup may remain after a complete run.
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "BBS.TXT" || name == "BBS.TXT.bak") << "left beside the list: " << name;
    }
  }
  std::printf(
      "killed %d of 40 runs; the old list stayed %d times, the new one was in place %d times\n",
      killed, old_seen, new_seen);
  // Requiring both a kill and an untouched old list shows that some kills landed mid-rewrite;
  // new_seen is only reported.
  EXPECT_GT(killed, 0);
  EXPECT_GT(old_seen, 0);
}

// ------------------------------------------------------------------ doors

constexpr int kDoors = 8;
constexpr int kEach = 250;

std::string phone(int n) {
  char text[32];
  // The exchange is 100 + n/100 and the line is 1000 + n. n = 234 gives 555-102-1234, and the
  // largest n, 999, still gives four digits.
  std::snprintf(text, sizeof text, "555-%03d-%04d", 100 + n / 100, 1000 + n);
  return text;
}

// Per entry the four fields, Y to Correct, N to Add Another; pairs of doors
// try the same numbers in the same order.
std::string adder_script(int node) {
  std::string keys;
  for (int i = 0; i < kEach; ++i) {
    // Because of node / 2, nodes 0 and 1 try numbers 0 to 249 in the same order, nodes 2 and 3 try
    // 250 to 499, and so on. Each number is therefore offered by two doors.
    const std::string p = phone((node / 2) * kEach + i);
    // Keys are A, then the name "N<node> E<i>" ending in CR. The phone is typed as three fields
    // cut at offsets 0, 4 and 8 of the formatted number, followed by y and n.
    keys += "AN" + std::to_string(node) + " E" + std::to_string(i) + "\r" + p.substr(0, 3) + "\r" +
            p.substr(4, 3) + "\r" + p.substr(8) + "\ryn";
  }
  return keys + "Q";
}

// Whether each entry a door typed was added: after Y at Correct the door
// asks Add Another (row 14) only when the entry went in.
std::vector<bool> added(const std::string& output) {
  std::vector<bool> got;
  const std::string another = "\x1b[14;67H";
  const std::string refused = "Already on listing!";
  std::size_t at = 0;
  for (;;) {
    // Whichever marker comes first decides the entry. npos is larger than any position, so a
    // marker that is absent never wins; the loop ends when neither is left.
    const std::size_t a = output.find(another, at);
    const std::size_t d = output.find(refused, at);
    if (a == std::string::npos && d == std::string::npos) break;
    got.push_back(a < d);
    // Scanning resumes one past the earlier marker, so each verdict is counted once.
    at = std::min(a, d) + 1;
  }
  return got;
}

VQ_LABELLED_TEST(stress, Stress, EightDoorsAddWhileTheToolSortsDedupesAndRemoves) {
  test::TempDir dir;
  std::string start;
  // Five starting boards numbered 555-999-0000 to 0004, which the final check exempts.
  for (int i = 0; i < 5; ++i)
    start += rec("Old Board " + std::to_string(i), "555-999-000" + std::to_string(i));
  dir.write("BBS.TXT", start);

  std::vector<std::unique_ptr<test::TempDir>> node_dirs;
  std::vector<std::unique_ptr<DoorProcess>> doors;
  for (int node = 0; node < kDoors; ++node) {
    node_dirs.push_back(std::make_unique<test::TempDir>());
    node_dirs.back()->write("DOOR32.SYS", test::door32_sys(0, -1, "Caller", 60, 1, node + 1));
    DoorProcess::Options o;
    o.cwd = dir.path();
    o.args = {"-d", node_dirs.back()->path().string()};
    doors.push_back(std::make_unique<DoorProcess>(o));
  }
  // Every door must show its menu before any keys are sent.
  for (auto& door : doors) ASSERT_TRUE(door->wait_for("\x1b[13;23H")) << door->output();

  // The tool, over and over, until the doors are done.
  std::atomic<bool> stop{false};
  // Written only by the sysop thread and read only after join, so they need no lock.
  std::vector<std::string> tool_outputs;
  std::vector<int> tool_codes;
  std::thread sysop([&] {
    std::mt19937 random(42);
    const fs::path out = dir.path().parent_path() / (dir.path().filename().string() + ".tool-out");
    // `stop` is checked only between runs, so a run in progress always finishes and is recorded.
    for (int run = 0; !stop; ++run) {
      std::vector<std::string> args = {"-C", dir.path().string()};
      switch (run % 3) {
        case 0:
          args.push_back("sort");
          break;
        case 1:
          args.push_back("dedupe");
          break;
        default:
          // The match ends with a space. Names are padded with spaces, so "N1 E2 " cannot match
          // "N1 E25".
          args.insert(args.end(), {"remove", "--match",
                                   "N" + std::to_string(random() % kDoors) + " E" +
                                       std::to_string(random() % kEach) + " "});
      }
      const pid_t pid = start_tool(args, out.string());
      // A failed spawn is stored as -1, which the later check on the codes rejects.
      tool_codes.push_back(pid > 0 ? wait_tool(pid) : -1);
      std::ifstream in(out, std::ios::binary);
      tool_outputs.emplace_back(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
    }
    fs::remove(out);
  });

  std::vector<std::string> scripts;
  for (int node = 0; node < kDoors; ++node) scripts.push_back(adder_script(node));
  std::vector<std::size_t> sent(doors.size(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  for (bool busy = true; busy;) {
    // The sysop thread is stopped and joined before FAIL returns; destroying a joinable
    // std::thread would terminate the program.
    if (std::chrono::steady_clock::now() > deadline) {
      stop = true;
      sysop.join();
      FAIL() << "the doors did not finish";
    }
    busy = false;
    for (std::size_t n = 0; n < doors.size(); ++n) {
      if (sent[n] < scripts[n].size()) {
        // At most 256 bytes go to each door per pass, so the doors' input is interleaved.
        const std::size_t chunk = std::min<std::size_t>(256, scripts[n].size() - sent[n]);
        doors[n]->send(std::string_view(scripts[n]).substr(sent[n], chunk));
        sent[n] += chunk;
      }
      // A door stays busy until its screen has been cleared, its whole script is sent and a
      // verdict is seen for every one of its kEach entries. A wait for text that never appears
      // serves as a 1 ms pause.
      if (doors[n]->output().find("\x1b[2J") == std::string::npos || sent[n] < scripts[n].size() ||
          added(doors[n]->output()).size() < static_cast<std::size_t>(kEach)) {
        busy = true;
        doors[n]->wait_for("\x01never\x02", 1ms);
      }
    }
  }
  stop = true;
  sysop.join();
  for (auto& door : doors) EXPECT_EQ(door->wait_exit(20000ms), 40);

  // What the doors confirmed and what the tool said it removed, per number.
  std::map<std::string, int> confirmed;
  for (int node = 0; node < kDoors; ++node) {
    const std::string& out = doors[node]->output();
    // No door may have turned an add away as unusable while the tool ran.
    EXPECT_EQ(out.find("cannot be used just now"), std::string::npos) << "node " << node;
    const std::vector<bool> got = added(out);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach)) << "node " << node;
    for (int i = 0; i < kEach; ++i)
      if (got[i]) ++confirmed[phone((node / 2) * kEach + i)];
  }
  const std::regex number(R"(\d{3}-\d{3}-\d{4})");
  std::map<std::string, int> removed;
  int runs_that_removed = 0;
  for (std::size_t r = 0; r < tool_outputs.size(); ++r) {
    // Every tool run must have exited 0. Each "removed line " line carries exactly one number.
    ASSERT_EQ(tool_codes[r], 0) << tool_outputs[r];
    std::istringstream lines(tool_outputs[r]);
    bool any = false;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("removed line ")) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, number)) << line;
      ++removed[m.str()];
      any = true;
    }
    runs_that_removed += any;
  }

  // The list: whole lines in the door's layout, no number twice, and every
  // confirmed entry there unless a tool run said it removed it.
  const std::string file = dir.read("BBS.TXT");
  // Each line must be a door-made name or a starting board, padded, followed by a number and an
  // "Added" stamp.
  const std::regex record(
      R"((N\d E\d+|Old Board \d) +(\d{3}-\d{3}-\d{4})   Added [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4})");
  std::map<std::string, int> in_file;
  for (std::size_t at = 0; at < file.size();) {
    const std::size_t end = file.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unended tail: " << file.substr(at);
    const std::string line = file.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << testing::PrintToString(line);
    // Any second occurrence of a number fails.
    EXPECT_EQ(++in_file[m[2]], 1) << m[2] << " is in the list twice";
    at = end + 2;
  }
  for (const auto& [p, n] : confirmed) {
    // A number confirmed twice and removed once must appear once.
    const int expected = n - removed[p];
    EXPECT_EQ(in_file[p], expected)
        << p << ": confirmed " << n << " times, removed " << removed[p] << " times";
  }
  // The converse: every listed number, apart from the starting ones, was confirmed by some door.
  for (const auto& [p, n] : in_file) {
    if (p.starts_with("555-999")) continue;  // there from the start
    EXPECT_GT(confirmed[p], 0) << p << " is listed but no door confirmed it";
  }
  std::printf("%zu tool runs (%d removed entries) while the doors confirmed %zu numbers\n",
              tool_outputs.size(), runs_that_removed, confirmed.size());
  // Guards against a run in which removals or tool runs were too few to exercise the race.
  EXPECT_GT(runs_that_removed, 0);
  EXPECT_GT(tool_outputs.size(), 10u);
}

}  // namespace
}  // namespace vq
