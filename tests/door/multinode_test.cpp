// Many nodes on one list: real door processes, each with its own caller,
// adding entries at the same moments (pairs of nodes try the same numbers in
// the same order) while other nodes list and search the growing file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "screens/screens.hpp"
#include "tests/support/door_process.hpp"
#include "tests/support/labels.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using test::DoorProcess;

constexpr int kAdders = 8;
constexpr int kEach = 200;
constexpr int kReaders = 2;
constexpr std::string_view kListedLine = "\x1b[0;1m   ";  // how a listing draws a line

std::string phone(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "555-%03d-%04d", 100 + n / 100, 1000 + n);
  return text;
}

std::string entry_name(int node, int i) {
  return "N" + std::to_string(node) + " E" + std::to_string(i);
}

// What an adder types: per entry the four fields, Y to Correct, N to Add
// Another. A refused number goes back to the menu: the first key left of Y
// and N ends the refusal's pause, and the menu takes no Y or N, so the
// script needs no round trip per entry.
std::string adder_script(int node) {
  std::string keys;
  for (int i = 0; i < kEach; ++i) {
    // Nodes 2k and 2k+1 try the same 200 numbers in the same order.
    const std::string p = phone((node / 2) * kEach + i);
    keys += "A" + entry_name(node, i) + "\r" + p.substr(0, 3) + "\r" + p.substr(4, 3) + "\r" +
            p.substr(8) + "\ryn";
  }
  return keys + "Q";
}

// One round of a reader: the whole list page by page, then a search, each
// paged through with more spaces than it has pages (the spaces left over
// fall on the menu, which ignores them).
std::string reader_round() {
  return "V" + std::string(120, ' ') + "S e1\r" + std::string(120, ' ');
}

enum class Outcome {
  added,
  refused,       // the number was listed when the fields were checked
  refused_late,  // it was free then, and another node added it before Correct was answered
};

// The outcome of each entry an adder typed, in order, from what it was shown.
std::vector<Outcome> outcomes(const std::string& output) {
  std::vector<Outcome> got;
  const std::string correct = "\x1b[12;67H";
  const std::string another = "\x1b[14;67H";
  const std::string duplicate(screens::kDuplicate);
  std::size_t at = 0;
  for (;;) {
    const std::size_t a = output.find(another, at);
    const std::size_t d = output.find(duplicate, at);
    if (a == std::string::npos && d == std::string::npos) break;
    if (a < d) {
      got.push_back(Outcome::added);
    } else {
      const std::size_t c = output.find(correct, at);
      got.push_back(c < d ? Outcome::refused_late : Outcome::refused);
    }
    at = std::min(a, d) + 1;
  }
  return got;
}

VQ_LABELLED_TEST(stress, MultiNode, EightNodesAddTheSameNumbersWhileOthersListAndSearch) {
  test::TempDir dir;
  std::string start;
  for (int i = 0; i < 5; ++i) {
    std::string name = "Old Board " + std::to_string(i);
    name.resize(26, ' ');
    start += name + "555-999-000" + std::to_string(i) + "   Added Sat Mar 05 14:03:09 1994\r\n";
  }
  dir.write("BBS.TXT", start);

  std::vector<std::unique_ptr<test::TempDir>> node_dirs;
  std::vector<std::unique_ptr<DoorProcess>> doors;
  for (int node = 0; node < kAdders + kReaders; ++node) {
    node_dirs.push_back(std::make_unique<test::TempDir>());
    node_dirs.back()->write("DOOR32.SYS", test::door32_sys(0, -1, "Caller", 60, 1, node + 1));
    DoorProcess::Options o;
    o.cwd = dir.path();
    o.args = {"-d", node_dirs.back()->path().string()};
    doors.push_back(std::make_unique<DoorProcess>(o));
  }
  for (auto& door : doors) ASSERT_TRUE(door->wait_for("\x1b[13;23H")) << door->output();

  const auto started = std::chrono::steady_clock::now();
  // Everybody types at once; the output of every node is read meanwhile, so
  // that no door waits on a full line.
  std::vector<std::string> scripts;
  for (int node = 0; node < kAdders; ++node) scripts.push_back(adder_script(node));
  for (int r = 0; r < kReaders; ++r) scripts.push_back(reader_round());
  std::vector<std::size_t> sent(doors.size(), 0);
  const auto deadline = started + 120s;
  for (bool busy = true; busy;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the nodes did not finish";
    busy = false;
    bool adding = false;
    for (int node = 0; node < kAdders; ++node)
      adding = adding || doors[node]->output().find(screens::kClosing) == std::string::npos;
    // Readers go round for as long as anybody adds, then quit.
    for (std::size_t n = kAdders; n < doors.size(); ++n) {
      if (sent[n] < scripts[n].size() || scripts[n].ends_with("Q")) continue;
      scripts[n] += adding ? reader_round() : std::string(120, ' ') + "Q";
    }
    for (std::size_t n = 0; n < doors.size(); ++n) {
      if (sent[n] < scripts[n].size()) {
        const std::size_t chunk = std::min<std::size_t>(256, scripts[n].size() - sent[n]);
        doors[n]->send(std::string_view(scripts[n]).substr(sent[n], chunk));
        sent[n] += chunk;
      }
      if (doors[n]->output().find(screens::kClosing) == std::string::npos) {
        busy = true;
        doors[n]->wait_for("\x01never\x02", 1ms);  // reads what is there
      }
    }
  }
  for (auto& door : doors) EXPECT_EQ(door->wait_exit(), 40);
  const auto took = std::chrono::steady_clock::now() - started;

  // What each adder was told.
  std::map<std::string, std::string> reported;  // phone -> name shown as added
  int attempts = 0;
  int late = 0;
  for (int node = 0; node < kAdders; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    const std::string& out = doors[node]->output();
    EXPECT_EQ(out.find(screens::kListTrouble), std::string::npos);
    const std::vector<Outcome> got = outcomes(out);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) {
      ++attempts;
      if (got[i] == Outcome::refused_late) ++late;
      if (got[i] != Outcome::added) continue;
      const std::string p = phone((node / 2) * kEach + i);
      EXPECT_EQ(reported.count(p), 0u) << p << " reported added twice";
      reported[p] = entry_name(node, i);
    }
  }

  // The file: what was there, then whole lines only, no number twice, and
  // every entry a node reported added, under that node's name.
  const std::string file = dir.read("BBS.TXT");
  ASSERT_EQ(file.substr(0, start.size()), start);
  const std::regex record(
      R"((N\d E\d+) +(\d{3}-\d{3}-\d{4})   Added [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4})");
  std::map<std::string, std::string> in_file;
  std::size_t lines = 0;
  for (std::size_t at = start.size(); at < file.size();) {
    const std::size_t end = file.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "unended tail: " << file.substr(at);
    const std::string line = file.substr(at, end - at);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, record)) << line;
    EXPECT_EQ(line.size(), 71u) << line;
    EXPECT_TRUE(in_file.emplace(m[2], m[1]).second) << m[2] << " is in the file twice";
    ++lines;
    at = end + 2;
  }
  EXPECT_EQ(in_file, reported);
  // Every number was tried by two nodes, and exactly one of them got it.
  EXPECT_EQ(lines, static_cast<std::size_t>(kAdders / 2 * kEach));

  // The readers only ever saw whole lines, however fast the file grew.
  const std::regex shown(R"((Old Board \d|N\d E\d+) +\d{3}-\d{3}-\d{4}   Added .{24})");
  std::size_t listed = 0;
  for (int r = 0; r < kReaders; ++r) {
    const std::string& out = doors[kAdders + r]->output();
    for (std::size_t at = 0; (at = out.find(kListedLine, at)) != std::string::npos;) {
      at += kListedLine.size();
      const std::size_t end = out.find('\n', at);
      ASSERT_NE(end, std::string::npos);
      const std::string line = out.substr(at, end - at);
      EXPECT_TRUE(std::regex_match(line, shown)) << testing::PrintToString(line);
      ++listed;
    }
  }
  EXPECT_GT(listed, 0u);
  std::printf(
      "%d adds tried by %d nodes, %zu added, %d refused under the lock after Correct, "
      "%zu lines listed by %d readers, in %lld ms\n",
      attempts, kAdders, lines, late, listed, kReaders,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace vq
