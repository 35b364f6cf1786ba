// The commands of velloquard-list. Reading commands look at the file as it
// is; changing commands work under the list's lock through ListRewrite (or,
// for single entries, the store the door appends with).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/error_text.hpp"
#include "list/beside.hpp"
#include "list/list_file.hpp"
#include "list/record.hpp"
#include "list/store.hpp"
#include "list/text.hpp"
#include "tool/check.hpp"
#include "tool/list_text.hpp"
#include "tool/report.hpp"
#include "tool/rewrite.hpp"
#include "tool/tool.hpp"

#ifndef VQ_VERSION
#define VQ_VERSION "0"
#endif

namespace vq::tool {

namespace {

// Lists at least this big show a progress line (on a terminal).
constexpr std::size_t kProgressBytes = 32u << 20;

struct Options {
  std::string path = list::kListFile;
  bool dry_run = false;
  bool numbers = false;  // show -n
  bool unhide = false;
  std::optional<std::string> phone;
  std::optional<std::string> match;
  std::optional<std::string> output;
  bool named = false;  // -C or -f given
  std::string command;
  std::vector<std::string> args;
};

struct BadUsage {
  std::string why;
};

class Progress {
 public:
  Progress(std::ostream& err, bool on, std::string what)
      : err_(err), on_(on), what_(std::move(what)) {}
  ~Progress() { done(); }
  void at(std::size_t done, std::size_t total) {
    if (!on_ || total == 0) return;
    const int percent = static_cast<int>(done * 100 / total);
    if (percent == shown_) return;
    shown_ = percent;
    err_ << '\r' << what_ << ": " << percent << "%" << std::flush;
  }
  void done() {
    if (on_ && shown_ >= 0) err_ << "\r\x1b[K" << std::flush;
    shown_ = -1;
  }

 private:
  std::ostream& err_;
  bool on_;
  std::string what_;
  int shown_ = -1;
};

// A printable copy of a line for messages: its text without the line end.
std::string_view content_of(std::string_view text, const Line& line) {
  return text.substr(line.begin, line.content_end - line.begin);
}

// A list opened read-only and read whole.
struct ReadList {
  int fd = -1;
  WholeFile map;
  ~ReadList() {
    if (fd >= 0) ::close(fd);
  }
};

bool open_list(const std::string& path, ReadList& list, std::string& error) {
  list.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (list.fd < 0 || ::fstat(list.fd, &st) != 0) {
    error = path + ": " + error_text(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    return false;
  }
  if (!list.map.map(list.fd, path)) {
    error = list.map.error();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- show

int cmd_show(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  list::Error error;
  auto list = list::list_open_read(o.path.c_str(), &error);
  if (!list) {
    err << "velloquard-list: " << error.text() << "\n";
    return kUnusable;
  }
  char piece[list::kLineBuffer];
  long long line_no = 1;
  bool line_start = true;
  std::string buffer;
  char number[32];
  while (const std::size_t n = list->next_line(piece)) {
    if (o.numbers) {
      if (line_start)
        std::snprintf(number, sizeof number, "%7lld  ", line_no);
      else
        std::snprintf(number, sizeof number, "%7s  ", "");
      buffer += number;
    }
    buffer.append(piece, n);
    line_start = piece[n - 1] == '\n';
    if (line_start)
      ++line_no;
    else
      buffer += '\n';
    if (buffer.size() >= (1u << 16)) {
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      buffer.clear();
    }
  }
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  if (list->error() != 0) {
    err << "velloquard-list: " << list::Error{o.path, list->error()}.text() << "\n";
    return kUnusable;
  }
  return kOk;
}

// ---------------------------------------------------------------- check

// What fixes a finding of check's, said after it.
std::string fix_for(const Finding& f) {
  const std::string line = std::to_string(f.line);
  const std::string_view t = f.text;
  const auto has = [&](std::string_view what) { return t.find(what) != std::string_view::npos; };
  if (has("lone CR") || has("lone LF") || has("last line without its line end")) return "repair";
  if (has("is listed already") || has("has the digits of")) return "dedupe, or remove " + line;
  if (has("stopped midway")) return {};
  if (has("Ctrl-Z at byte")) return "repair --unhide, or an editor";
  if (has("goes in columns 27 to 38")) return "an editor";
  if (has("an entry without a name") || has("is not 3-3-4 digits"))
    return "remove " + line + ", or an editor";
  if (has("not in the door's record layout")) return "an editor, or remove " + line;
  return "an editor";
}

int cmd_check(const Options& o, std::ostream& out, std::ostream& err, bool progress) {
  // Read, not mapped: a long list goes faster through a small buffer that
  // stays in the cache than through page tables built for it.
  const int fd = ::open(o.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  std::string why;
  if (fd < 0 || ::fstat(fd, &st) != 0)
    why = error_text(errno);
  else if (!S_ISREG(st.st_mode))
    why = "not a regular file";
  if (!why.empty()) {
    err << "velloquard-list: " << o.path << ": " << why << "\n";
    if (fd >= 0) ::close(fd);
    return kUnusable;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  Progress shown(err, progress && size >= kProgressBytes, "checking " + o.path);
  CheckResult result;
  std::string error;
  const bool read = check_list(fd, size, CheckShape(), result, error,
                               [&](std::size_t done, std::size_t total) { shown.at(done, total); });
  // Hidden bytes that an add of the door's left when it was stopped are not
  // the sysop's to bring back: the next add drops them.
  list::KilledAppend killed;
  list::Error unused;
  if (read && result.hidden_from && list::find_killed_append(o.path, fd, killed, unused) &&
      killed.at >= 0 && static_cast<std::size_t>(killed.at) == *result.hidden_from) {
    for (Finding& f : result.found)
      if (f.text.starts_with("Ctrl-Z at byte "))
        f.text += "; an add that was stopped midway left them, and the next add drops them";
  }
  ::close(fd);
  shown.done();
  if (!read) {
    err << "velloquard-list: " << o.path << ": " << error << "\n";
    return kUnusable;
  }
  std::string text;
  for (const Finding& f : result.found) {
    const std::string fix = fix_for(f);
    text += o.path + ":" + std::to_string(f.line) + ": " + f.text +
            (fix.empty() ? "" : " (fix: " + fix + ")") + "\n";
    if (text.size() >= (1u << 16)) {
      out << text;
      text.clear();
    }
  }
  // Beside the list, under the note's name, something that is not a note of
  // the door's: every add would have to move it aside first.
  const std::string in_the_way = list::note_in_the_way(o.path);
  if (!in_the_way.empty())
    text += o.path + list::kPendingSuffix + ": " + in_the_way +
            "; `velloquard-list repair` moves it aside\n";
  out << text;
  const std::size_t findings = result.found.size() + (in_the_way.empty() ? 0 : 1);
  if (findings == 0) {
    out << o.path << ": " << result.lines << " lines, nothing found\n";
    return kOk;
  }
  out << o.path << ": " << findings << " finding" << (findings == 1 ? "" : "s") << "\n";
  return kFound;
}

// ------------------------------------------------------ the rewriting commands

// What a changing command decided: the new list, and what it says about it.
struct Change {
  std::vector<std::string> notes;  // one line each, printed in order
  bool changed = false;
  std::function<void(BlockWriter&)> produce;
};

int report_error(std::ostream& err, const std::string& error) {
  err << "velloquard-list: " << error << "\n";
  return kUnusable;
}

// A note of what a change did, as a dry run says it: "removed line 4: ..."
// becomes "would remove line 4: ...".
std::string conditional(const std::string& note) {
  static constexpr std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"removed ", "would remove "},
      {"moved ", "would move "},
      {"dropped ", "would drop "},
      {"restored ", "would restore "}};
  for (const auto& [done, would] : kVerbs)
    if (note.starts_with(done)) return std::string(would) + note.substr(done.size());
  // "line 3: LF made CR LF", "line 9: line end added"
  if (note.starts_with("line ")) {
    const std::size_t colon = note.find(": ");
    if (colon != std::string::npos) {
      std::string rest = note.substr(colon + 2);
      if (const std::size_t made = rest.find(" made "); made != std::string::npos)
        rest.replace(made, 6, " would be made ");
      else if (rest.ends_with(" added"))
        rest.replace(rest.size() - 6, 6, " would be added");
      return note.substr(0, colon + 2) + rest;
    }
  }
  return note;
}

int report_error(std::ostream& err, const list::Error& error) {
  return report_error(err, error.text());
}

// Runs `decide` on the list under its lock and, unless --dry-run, puts its
// new list in place.
int rewrite(const Options& o, std::ostream& out, std::ostream& err,
            const std::function<int(std::string_view, Change&)>& decide) {
  std::string error;
  std::vector<std::string> removed;
  auto rw = ListRewrite::begin(o.path, error, o.dry_run ? nullptr : &removed);
  if (!rw) return report_error(err, error);
  for (const auto& name : removed)
    err << "velloquard-list: removed " << name << ", left by a run that was stopped\n";
  Change change;
  const int code = decide(rw->bytes(), change);
  if (code != kOk) return code;
  // Left out only of a list that is written anew; otherwise the next door
  // to add drops it, as it would have anyway.
  if (change.changed && rw->left_out() > 0)
    change.notes.push_back("dropped the " + std::to_string(rw->left_out()) +
                           " bytes hidden at the end by an add that was stopped midway (" + o.path +
                           list::kPendingSuffix + ")");
  // A dry run prints the very lines the real one would.
  if (o.dry_run && change.changed) out << o.path << ": --dry-run; the changes would be:\n";
  std::string text;
  for (const auto& note : change.notes) {
    text += (o.dry_run ? conditional(note) : note) + "\n";
    if (text.size() >= (1u << 16)) {
      out << text;
      text.clear();
    }
  }
  out << text;
  if (!change.changed) {
    out << o.path << ": nothing to change\n";
    return kOk;
  }
  if (o.dry_run) {
    out << o.path << ": nothing changed (--dry-run)\n";
    return kOk;
  }
  out.flush();
  if (!rw->commit(change.produce, error)) {
    err << "velloquard-list: " << error << "; the list is as it was\n";
    return kUnusable;
  }
  out << o.path << ": written; the previous list is " << o.path << kBackupSuffix << "\n";
  return kOk;
}

// Writes the body's lines that `keep` says to keep, then the tail. A last
// line without its end that no longer comes last is given one.
void write_kept(BlockWriter& w, std::string_view body, std::string_view tail,
                const std::function<bool(std::size_t)>& removed_line) {
  std::size_t line_no = 0;
  bool pending_unended = false;
  std::size_t unended_begin = 0;
  std::size_t run_begin = 0;  // kept lines are written in runs
  std::size_t run_end = 0;
  for_each_line(body, [&](const Line& l) {
    ++line_no;
    if (removed_line(line_no)) {
      if (run_end > run_begin) w.put(body.substr(run_begin, run_end - run_begin));
      run_begin = run_end = l.end;
      return;
    }
    if (l.end == l.content_end && l.end == body.size()) {
      pending_unended = true;
      unended_begin = l.begin;
      if (run_end > run_begin) w.put(body.substr(run_begin, run_end - run_begin));
      run_begin = run_end = l.end;
      return;
    }
    if (run_end != l.begin) run_begin = l.begin;
    run_end = l.end;
  });
  if (run_end > run_begin) w.put(body.substr(run_begin, run_end - run_begin));
  if (pending_unended) w.put(body.substr(unended_begin));
  w.put(tail);
}

int cmd_remove(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  std::vector<std::size_t> wanted;
  for (const auto& a : o.args) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(a.c_str(), &end, 10);
    if (a.empty() || *end != '\0' || errno != 0 || n == 0 || a[0] == '-')
      throw BadUsage{"remove: not a line number: " + a};
    wanted.push_back(static_cast<std::size_t>(n));
  }
  const int ways = (wanted.empty() ? 0 : 1) + (o.phone ? 1 : 0) + (o.match ? 1 : 0);
  if (ways != 1)
    throw BadUsage{"remove takes line numbers, --phone KEY or --match TEXT (one of them)"};
  if (o.phone && o.phone->empty()) throw BadUsage{"remove: --phone needs a number"};
  if (o.match && o.match->empty()) throw BadUsage{"remove: --match needs a text"};
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::string term;
  if (o.match)
    for (const char c : *o.match) term += static_cast<char>(fold(static_cast<unsigned char>(c)));
  // Digits alone are compared with each line's number by digits, as dedupe
  // compares them; a key with hyphens is looked for as the door does.
  const bool by_digits = o.phone && o.phone->find_first_not_of("0123456789") == std::string::npos;
  if (by_digits && o.phone->size() > 10)
    throw BadUsage{"remove: --phone " + *o.phone + " has more digits than a number (10)"};
  const std::uint64_t digits = by_digits ? pack_digits(*o.phone) : 0;

  return rewrite(o, out, err, [&](std::string_view file, Change& change) {
    const ListParts parts = split_parts(file);
    std::vector<bool> gone;
    std::size_t line_no = 0;
    std::string folded;
    for_each_line(parts.body, [&](const Line& l) {
      ++line_no;
      const std::string_view text = content_of(parts.body, l);
      bool hit = false;
      if (!wanted.empty()) {
        hit = std::binary_search(wanted.begin(), wanted.end(), line_no);
      } else if (by_digits) {
        const auto n = line_number(text);
        hit = n && n->packed == digits;
      } else if (o.phone) {
        hit = text.find(*o.phone) != std::string_view::npos;
      } else {
        folded.assign(text);
        for (char& c : folded) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
        hit = folded.find(term) != std::string::npos;
      }
      gone.push_back(hit);
      if (hit) {
        change.notes.push_back("removed line " + std::to_string(line_no) + ": " +
                               std::string(text));
        change.changed = true;
      }
    });
    if (!wanted.empty() && wanted.back() > line_no) {
      err << "velloquard-list: " << o.path << ": no line " << wanted.back() << " (the list shows "
          << line_no << " lines; see show -n); nothing removed\n";
      return kUnusable;
    }
    change.produce = [parts, gone = std::move(gone)](BlockWriter& w) {
      write_kept(w, parts.body, parts.tail, [&](std::size_t n) { return gone[n - 1]; });
    };
    return kOk;
  });
}

int cmd_dedupe(const Options& o, std::ostream& out, std::ostream& err, bool progress) {
  return rewrite(o, out, err, [&](std::string_view file, Change& change) {
    const ListParts parts = split_parts(file);
    Progress shown(err, progress && file.size() >= kProgressBytes, "dedupe " + o.path);
    std::vector<std::uint64_t> numbers;
    numbers.reserve(parts.body.size() / 72 + 16);
    std::size_t line_no = 0;
    for_each_line(parts.body, [&](const Line& l) {
      if ((++line_no & 0xffff) == 0) shown.at(l.begin, parts.body.size() * 2);
      if (const auto n = line_number(content_of(parts.body, l))) numbers.push_back(n->packed);
    });
    const std::vector<std::uint64_t> repeated = repeated_values(numbers);
    std::vector<std::uint64_t>().swap(numbers);
    // Lines to drop, in order: every line after the first with its number.
    std::vector<std::size_t> gone;
    if (!repeated.empty()) {
      std::unordered_map<std::uint64_t, std::size_t> first;
      line_no = 0;
      for_each_line(parts.body, [&](const Line& l) {
        if ((++line_no & 0xffff) == 0) shown.at(parts.body.size() + l.begin, parts.body.size() * 2);
        const std::string_view text = content_of(parts.body, l);
        const auto n = line_number(text);
        if (!n || !std::binary_search(repeated.begin(), repeated.end(), n->packed)) return;
        const auto [at, fresh] = first.try_emplace(n->packed, line_no);
        if (fresh) return;
        gone.push_back(line_no);
        change.notes.push_back("removed line " + std::to_string(line_no) + ": " +
                               std::string(text) + " (the number of line " +
                               std::to_string(at->second) + ")");
      });
    }
    shown.done();
    change.changed = !gone.empty();
    change.produce = [parts, gone = std::move(gone)](BlockWriter& w) {
      std::size_t next = 0;
      write_kept(w, parts.body, parts.tail, [&](std::size_t n) {
        if (next < gone.size() && gone[next] == n) {
          ++next;
          return true;
        }
        return false;
      });
    };
    return kOk;
  });
}

// The sort key of a line is its first 26 characters, a-z as A-Z. An entry
// holds the first 16 of them, so that most comparisons never leave it.
struct SortEntry {
  std::uint64_t head;  // characters 1-8, big-endian, zero-filled
  std::uint64_t next;  // characters 9-16
  // begin << 8 | rest << 5 | length (up to 16): where the line starts (which
  // also keeps the sort stable), and what follows the 16th character.
  std::uint64_t where;
  std::uint64_t begin() const { return where >> 8; }
  unsigned rest() const { return (where >> 5) & 3; }
};
enum : unsigned { kRestNone = 0, kRestSpaces = 1, kRestOther = 2 };

SortEntry sort_entry(std::string_view body, const Line& l) {
  const std::size_t size = l.content_end - l.begin;
  const char* p = body.data() + l.begin;
  SortEntry e{0, 0, 0};
  for (std::size_t i = 0; i < 16; ++i) {
    const std::uint64_t c = i < size ? fold(static_cast<unsigned char>(p[i])) : 0u;
    if (i < 8)
      e.head = e.head << 8 | c;
    else
      e.next = e.next << 8 | c;
  }
  unsigned rest = kRestOther;
  if (size <= 16) {
    rest = kRestNone;
  } else if (size >= list::kNameColumns) {
    rest = kRestSpaces;
    for (std::size_t i = 16; i < list::kNameColumns; ++i)
      if (p[i] != ' ') rest = kRestOther;
  }
  e.where = static_cast<std::uint64_t>(l.begin) << 8 | rest << 5 | std::min<std::size_t>(size, 16);
  return e;
}

int cmd_sort(const Options& o, std::ostream& out, std::ostream& err, bool progress) {
  return rewrite(o, out, err, [&](std::string_view file, Change& change) {
    const ListParts parts = split_parts(file);
    const std::string_view body = parts.body;
    Progress shown(err, progress && file.size() >= kProgressBytes, "sorting " + o.path);
    std::vector<SortEntry> entries;
    entries.reserve(body.size() / 72 + 16);
    for_each_line(body, [&](const Line& l) {
      if ((entries.size() & 0xffff) == 0) shown.at(l.begin, body.size() * 2);
      entries.push_back(sort_entry(body, l));
    });
    // Characters 17 to 26 of a line (fewer when the line is shorter), folded.
    auto rest_of = [&](std::uint64_t begin) {
      const Line l = line_at(body, begin);
      const std::size_t end =
          std::min(l.content_end, static_cast<std::size_t>(begin) + list::kNameColumns);
      return body.substr(begin + 16, end - begin - 16);
    };
    shown.at(body.size() / 2, body.size() * 2);
    std::sort(entries.begin(), entries.end(), [&](const SortEntry& a, const SortEntry& b) {
      if (a.head != b.head) return a.head < b.head;
      if (a.next != b.next) return a.next < b.next;
      const unsigned ra = a.rest();
      const unsigned rb = b.rest();
      if (ra == kRestNone || rb == kRestNone) {
        if (ra != rb) return ra == kRestNone;  // a key that ends sooner comes first
        if ((a.where & 31) != (b.where & 31)) return (a.where & 31) < (b.where & 31);
        return a.where < b.where;
      }
      if (ra == kRestOther || rb == kRestOther) {
        const std::string_view x = rest_of(a.begin());
        const std::string_view y = rest_of(b.begin());
        const std::size_t n = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < n; ++i) {
          const unsigned char cx = fold(static_cast<unsigned char>(x[i]));
          const unsigned char cy = fold(static_cast<unsigned char>(y[i]));
          if (cx != cy) return cx < cy;
        }
        if (x.size() != y.size()) return x.size() < y.size();
      }
      return a.begin() < b.begin();
    });
    shown.at(body.size() * 3 / 2, body.size() * 2);
    // Lines keep their place when the begins come in file order.
    std::size_t movers = 0;
    std::uint64_t expected = 0;
    std::vector<std::pair<std::uint64_t, std::size_t>> shown_moves;  // begin, new number
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::uint64_t begin = entries[i].begin();
      if (begin != expected && (o.dry_run || ++movers <= 20))
        shown_moves.emplace_back(begin, i + 1);
      if (begin != expected && o.dry_run) ++movers;
      expected = line_at(body, begin).end;
    }
    change.changed = movers > 0;
    if (change.changed) {
      // The old numbers of the lines that move, in one pass over the list.
      std::vector<std::pair<std::uint64_t, std::size_t>> by_begin = shown_moves;
      std::sort(by_begin.begin(), by_begin.end());
      std::unordered_map<std::uint64_t, std::size_t> old_no;
      std::size_t no = 0;
      std::size_t next = 0;
      for_each_line(body, [&](const Line& l) {
        ++no;
        if (next < by_begin.size() && by_begin[next].first == l.begin)
          old_no[by_begin[next++].first] = no;
      });
      for (const auto& [begin, new_no] : shown_moves)
        change.notes.push_back("moved line " + std::to_string(old_no[begin]) + " to line " +
                               std::to_string(new_no) + ": " +
                               std::string(content_of(body, line_at(body, begin))));
      if (movers > shown_moves.size())
        change.notes.push_back("moved " + std::to_string(movers - shown_moves.size()) +
                               " more lines");
    }
    shown.done();
    change.produce = [parts, entries = std::move(entries)](BlockWriter& w) {
      const std::string_view b = parts.body;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Line l = line_at(b, entries[i].begin());
        w.put(b.substr(l.begin, l.end - l.begin));
        if (l.end == l.content_end && i + 1 < entries.size()) w.put("\r\n");
      }
      w.put(parts.tail);
    };
    return kOk;
  });
}

// What has the note's name beside the list and is not a note of the
// door's is moved aside (under the list's lock, as a door would).
void set_note_aside(const Options& o, std::ostream& out, std::ostream& err) {
  const std::string note = o.path + list::kPendingSuffix;
  const std::string in_the_way = list::note_in_the_way(o.path);
  if (in_the_way.empty()) return;
  if (o.dry_run) {
    out << note << ": " << in_the_way << "; would be moved aside\n";
    return;
  }
  std::string moved;
  list::Error error;
  if (list::set_note_aside(o.path, moved, error))
    out << note << ": " << in_the_way << "; moved it aside to " << moved
        << " (look at it, then remove it)\n";
  else
    err << "velloquard-list: " << note << ": " << in_the_way << ", and it cannot be moved aside ("
        << error.text() << "); remove it by hand\n";
}

int cmd_repair(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  {
    // Under the list's lock, so that no door is between reading the note and
    // replacing it.
    struct stat st {};
    list::Error error;
    std::optional<list::ListLock> lock;
    if (::lstat(o.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      lock = list::ListLock::take(o.path, {}, error);
    if (lock && lock->created()) ::unlink(o.path.c_str());  // gone meanwhile: made by the lock
    if (lock && !lock->created()) set_note_aside(o, out, err);
  }
  return rewrite(o, out, err, [&](std::string_view file, Change& change) {
    // What is fixed: the readable text, and with --unhide the text a Ctrl-Z
    // hid (the Ctrl-Z bytes go); without, that text stays byte for byte.
    std::string_view tail = split_parts(file).tail;
    std::string text;
    std::size_t trailing = 0;
    {
      std::size_t end = file.size();
      while (end > 0 && file[end - 1] == kCtrlZ) --end;
      trailing = file.size() - end;
    }
    std::string kept_tail;
    if (o.unhide) {
      text.reserve(file.size());
      std::size_t dropped = 0;
      for (std::size_t i = 0; i < file.size() - trailing; ++i) {
        if (file[i] == kCtrlZ) {
          if (dropped++ == 0)
            change.notes.push_back("removed the Ctrl-Z at byte " + std::to_string(i) +
                                   ", showing the text after it");
        } else {
          text += file[i];
        }
      }
      if (dropped > 1)
        change.notes.push_back("removed " + std::to_string(dropped - 1) +
                               " more Ctrl-Z inside the text");
      if (dropped > 0) change.changed = true;
    } else {
      text.assign(split_parts(file).body);
      if (tail.size() > trailing) {
        kept_tail.assign(tail.substr(0, tail.size() - trailing));
        err << "velloquard-list: " << o.path << ": Ctrl-Z at byte " << text.size() << " hides the "
            << kept_tail.size() - 1 << " bytes after it; left as it is (--unhide shows them)\n";
      }
    }
    if (trailing > 0 && kept_tail.size() + text.size() < file.size()) {
      change.notes.push_back("removed " + std::to_string(trailing) +
                             " Ctrl-Z at the end of the file");
      change.changed = true;
    }
    // Line ends: LF, CR LF, CR CR LF and a lone CR all become CR LF.
    std::string fixed;
    fixed.reserve(text.size() + text.size() / 32 + 2);
    std::size_t line_no = 1;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '\r') {
        std::size_t j = i;
        while (j < text.size() && text[j] == '\r') ++j;
        if (j < text.size() && text[j] == '\n') {
          if (j - i > 1) {
            change.notes.push_back("line " + std::to_string(line_no) + ": CR CR LF made CR LF");
            change.changed = true;
          }
          i = j;
        } else {
          change.notes.push_back("line " + std::to_string(line_no) + ": lone CR made a line end");
          change.changed = true;
          i = j - 1;
        }
        fixed += "\r\n";
        ++line_no;
      } else if (c == '\n') {
        change.notes.push_back("line " + std::to_string(line_no) + ": LF made CR LF");
        change.changed = true;
        fixed += "\r\n";
        ++line_no;
      } else {
        fixed += c;
      }
    }
    if (!fixed.empty() && fixed.back() != '\n' && kept_tail.empty()) {
      change.notes.push_back("line " + std::to_string(line_no) + ": line end added");
      change.changed = true;
      fixed += "\r\n";
    }
    fixed += kept_tail;
    change.produce = [fixed = std::move(fixed)](BlockWriter& w) { w.put(fixed); };
    return kOk;
  });
}

// ------------------------------------------------- add and import: the store

using base::all_digits;

std::string now_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  return list::added_stamp(local);
}

int cmd_add(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  if (o.args.size() != 4) throw BadUsage{"add takes NAME AREA PREFIX LAST"};
  const list::Record r{o.args[0], o.args[1], o.args[2], o.args[3], now_stamp()};
  // What the door's add form lets a caller type.
  if (r.name.empty() || r.name.size() > 16 ||
      !std::all_of(r.name.begin(), r.name.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
    throw BadUsage{"add: the name is 1 to 16 printable ASCII characters"};
  if (r.area_code.empty() || r.area_code.size() > 3 || !all_digits(r.area_code) ||
      r.prefix.empty() || r.prefix.size() > 3 || !all_digits(r.prefix) || r.last_four.empty() ||
      r.last_four.size() > 4 || !all_digits(r.last_four))
    throw BadUsage{"add: the number is AREA (1-3 digits) PREFIX (1-3 digits) LAST (1-4 digits)"};
  std::string line = r.line();
  line.resize(line.size() - 2);
  list::FileListStore store(o.path);
  store.on_problem(
      [&err](const list::Error& what) { err << "velloquard-list: " << what.text() << "\n"; });
  list::Error error;
  if (o.dry_run) {
    const list::PhoneCheck check = store.has_phone(r.key(), error);
    if (check == list::PhoneCheck::failed) return report_error(err, error);
    if (check == list::PhoneCheck::found) {
      out << o.path << ": " << r.key() << " is listed already; nothing would be added\n";
      return kFound;
    }
    out << "would add: " << line << "\n" << o.path << ": nothing changed (--dry-run)\n";
    return kOk;
  }
  switch (store.append(r, error)) {
    case list::AppendResult::added:
      out << "added: " << line << "\n";
      return kOk;
    case list::AppendResult::duplicate:
      out << o.path << ": " << r.key() << " is listed already; nothing added\n";
      return kFound;
    case list::AppendResult::failed:
      break;
  }
  return report_error(err, error);
}

bool read_whole(const std::string& path, std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
  if (ok && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    ok = false;
  }
  // Straight into the string, in one piece when the size is known.
  bytes.clear();
  if (ok && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char block[1 << 16];
  while (ok) {
    if (bytes.capacity() > bytes.size()) {
      const std::size_t at = bytes.size();
      bytes.resize(bytes.capacity());
      const ssize_t n = ::read(fd, bytes.data() + at, bytes.size() - at);
      bytes.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n == 0) break;
      if (n < 0 && errno != EINTR) ok = false;
      continue;
    }
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n == 0) break;
    if (n > 0)
      bytes.append(block, static_cast<std::size_t>(n));
    else if (errno != EINTR)
      ok = false;
  }
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) error = path + ": " + error_text(saved);
  return ok;
}

// The numbers a list holds by the door's rule (a piece of a line holds the
// key), as key_code values: an open-addressing set, so that a long import
// looks each row up in constant time and in little memory.
class HeldKeys {
 public:
  // Fetches the place of `code` into the cache ahead of a look-up. The
  // empty asm keeps the address: without it GCC 12 drops this prefetch as
  // having no effect.
  void prefetch(std::uint64_t code) const {
    if (slots_.empty()) return;
    const std::uint64_t* place = &slots_[slot_of(code)];
    asm volatile("" : : "r"(place));
    __builtin_prefetch(place, 1);
  }
  bool contains(std::uint64_t code) const {
    if (slots_.empty()) return false;
    for (std::size_t i = slot_of(code);; i = next(i)) {
      if (slots_[i] == code) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void insert(std::uint64_t code) {
    if ((count_ + 1) * 4 > slots_.size() * 3)
      resize(std::max<std::size_t>(1024, slots_.size() * 2));
    for (std::size_t i = slot_of(code);; i = next(i)) {
      if (slots_[i] == code) return;
      if (slots_[i] == 0) {
        slots_[i] = code;
        ++count_;
        return;
      }
    }
  }
  // Room for `codes` with at most three slots in four taken.
  void reserve(std::size_t codes) {
    if (slots_.size() * 3 < codes * 4) resize(codes * 4 / 3 + 1);
  }
  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    count_ = 0;
  }
  // Every key in the pieces of `bytes` of a length in `lengths`. They go in
  // in batches, their places fetched ahead: a long list's set is far larger
  // than the cache.
  void add_text(std::string_view bytes, unsigned lengths) {
    std::uint64_t batch[64];
    std::size_t n = 0;
    auto flush = [&] {
      reserve(count_ + n);
      for (std::size_t i = 0; i < n; ++i) __builtin_prefetch(&slots_[slot_of(batch[i])], 1);
      for (std::size_t i = 0; i < n; ++i) insert(batch[i]);
      n = 0;
    };
    list::for_each_piece(bytes, [&](std::string_view piece, bool) {
      list::for_each_key_in(piece, lengths, [&](std::uint64_t code) {
        if (n == std::size(batch)) flush();
        batch[n++] = code;
      });
    });
    flush();
  }
  void add_piece(std::string_view piece, unsigned lengths) {
    list::for_each_key_in(piece, lengths, [&](std::uint64_t code) { insert(code); });
  }

 private:
  // Any number of slots, not only powers of two, so that a set sized for
  // what is known takes no more than it needs: the mixed code scaled to the
  // slots.
  std::size_t slot_of(std::uint64_t code) const {
    const std::uint64_t high = (code * 0x9E3779B97F4A7C15ULL) >> 32;
    return static_cast<std::size_t>((high * slots_.size()) >> 32);  // fewer than 2^32 slots
  }
  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  void resize(std::size_t slots) {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.reserve(slots);
    // Each look-up lands on a page of its own: huge pages, where the system
    // gives them on request, spare a walk of the page tables for most. They
    // are asked for before the first write, which is what brings the pages.
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    char* const bytes = reinterpret_cast<char*>(slots_.data());
    const std::size_t size = slots * sizeof(std::uint64_t);
    const std::size_t skip = (kHuge - reinterpret_cast<std::uintptr_t>(bytes) % kHuge) % kHuge;
    if (size > skip + kHuge)
      (void)::madvise(bytes + skip, (size - skip) / kHuge * kHuge, MADV_HUGEPAGE);  // a hint
    slots_.assign(slots, 0);
    count_ = 0;
    for (const std::uint64_t code : old)
      if (code != 0) insert(code);
  }
  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

// The bytes of `fd` from `from` to its end; false with errno set.
bool read_from(int fd, long long from, std::string& bytes) {
  bytes.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (st.st_size <= from) return true;
  bytes.resize(static_cast<std::size_t>(st.st_size - from));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(from + static_cast<long long>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // cut short meanwhile: what is there is the list
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return true;
}

long long ctrl_z_at(std::string_view bytes, long long offset) {
  const std::size_t end = list::readable_end(bytes);
  return end == bytes.size() ? -1 : offset + static_cast<long long>(end);
}

int cmd_import(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  if (o.args.size() != 1) throw BadUsage{"import takes one FILE"};
  const std::string& from = o.args[0];
  std::string bytes;
  std::string error;
  if (!read_whole(from, bytes, error)) return report_error(err, error);
  list::Error why;  // what the list's own code reports

  // The list is read once, under its lock for a real run. The lock is held
  // while blocks of rows go in, and let go now and then on a long import so
  // that a door waiting to add an entry gets its turn.
  std::optional<list::ListLock> lock;
  int fd = -1;
  if (o.dry_run) {
    fd = ::open(o.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) return report_error(err, o.path + ": " + error_text(errno));
  } else {
    lock = list::ListLock::take(o.path, {}, why);
    if (!lock) return report_error(err, why);
    fd = lock->fd();
  }
  struct Closer {
    int fd;
    bool owned;
    ~Closer() {
      if (owned && fd >= 0) ::close(fd);
    }
  } closer{fd, o.dry_run};
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
    return report_error(err, o.path + ": not a regular file");

  std::string listed;  // the list's bytes, then what was added meanwhile
  if (fd >= 0 && !read_from(fd, 0, listed))
    return report_error(err, o.path + ": " + error_text(errno));
  bool listed_whole = true;  // `listed` is the whole list as it stands
  long long text_end = ctrl_z_at(listed, 0);
  long long end = static_cast<long long>(listed.size());  // where the list ends as we know it
  HeldKeys held;
  // Room for a number a line of the list and a row of the file, most often
  // (a door's line is 73 bytes, a row of an export some 50); more grows it.
  held.reserve(listed.size() / 64 + bytes.size() / 40);
  unsigned lengths = 0;  // the key lengths `held` has
  std::string block;     // accepted lines not yet written
  std::string reports;   // what to print once they are
  std::string accepted;  // a dry run's accepted lines (it writes none)
  int refused = 0;
  int added = 0;
  int pending = 0;
  auto held_since = std::chrono::steady_clock::now();
  constexpr auto kLongHold = std::chrono::milliseconds(1000);
  // A door polls a held lock at most 50 ms apart.
  constexpr auto kLetGo = std::chrono::milliseconds(60);
  auto flush_reports = [&] {
    out << reports;
    reports.clear();
  };

  // What stood in the way of the note beside the list, and was dealt with.
  const auto problem = [&err](const list::Error& what) {
    err << "velloquard-list: " << what.text() << "\n";
  };
  // Writes the block; false (error set) when it could not.
  auto write_block = [&]() -> bool {
    if (block.empty()) return true;
    if (!list::append_lines(o.path, *lock, text_end, block, problem, why)) {
      error = why.text();
      return false;
    }
    text_end = -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
      error = o.path + ": " + error_text(errno);
      return false;
    }
    end = now.st_size;
    added += pending;
    pending = 0;
    block.clear();
    flush_reports();
    if (std::chrono::steady_clock::now() - held_since < kLongHold) return true;
    // Let go, give a waiting door its turn, and catch up with what it added.
    const struct stat before = now;
    lock.reset();
    std::this_thread::sleep_for(kLetGo);
    lock = list::ListLock::take(o.path, {}, why);
    if (!lock) {
      error = why.text();
      return false;
    }
    fd = lock->fd();
    held_since = std::chrono::steady_clock::now();
    if (::fstat(fd, &now) != 0) {
      error = o.path + ": " + error_text(errno);
      return false;
    }
    const bool same =
        now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size >= before.st_size;
    const long long at = same ? end : 0;
    listed_whole = false;
    if (!read_from(fd, at, listed)) {
      error = o.path + ": " + error_text(errno);
      return false;
    }
    if (!same) held.clear();
    if (const long long z = ctrl_z_at(listed, at); z >= 0 || !same) text_end = z;
    held.add_text(listed, lengths);
    end = at + static_cast<long long>(listed.size());
    return true;
  };

  std::string failure;
  // A row waiting its turn, with what was worked out of it meanwhile.
  struct Row {
    int line_no = 0;
    bool ok = false;
    std::string refused;
    std::string line;  // its line, CR LF included
    char key_bytes[list::kLongestKey] = {};
    std::size_t key_size = 0;
    std::uint64_t code = 0;
    bool plain = false;  // its line holds its own number alone
  };
  // One row after the other, in the file's order.
  const auto take = [&](Row& row) {
    if (!failure.empty()) return;
    const auto where = [&]() -> std::string& {
      char number[16];
      const auto made = std::to_chars(number, number + sizeof number, row.line_no);
      return reports.append(from).append(1, ':').append(number, made.ptr).append(": ");
    };
    if (!row.ok) {
      where().append("refused: ").append(row.refused).append("\n");
      ++refused;
      return;
    }
    const std::string_view key(row.key_bytes, row.key_size);
    const std::uint64_t code = row.code;
    if ((lengths >> key.size() & 1u) == 0) {
      // The first key of this length: what is listed is looked at for it.
      lengths |= 1u << key.size();
      const unsigned one = 1u << key.size();
      if (!listed_whole && !read_from(fd, 0, listed)) {
        failure = o.path + ": " + error_text(errno);
        return;
      }
      held.add_text(listed, one);
      held.add_text(o.dry_run ? accepted : block, one);
      // A real run reads the list again should it need it: it grows.
      if (!o.dry_run) {
        std::string().swap(listed);
        listed_whole = false;
      }
    }
    if (held.contains(code)) {
      where().append("refused: ").append(key).append(" is listed already\n");
      ++refused;
      return;
    }
    const std::string& line = row.line;
    const std::string_view shown(line.data(), line.size() - 2);
    if (row.plain) {
      // Keys of this length alone: the key itself is the only one in it.
      if (lengths == 1u << key.size())
        held.insert(code);
      else
        held.add_piece(key, lengths);
    } else {
      held.add_text(line, lengths);
    }
    if (o.dry_run) {
      accepted += line;
      where().append("would add: ").append(shown).append("\n");
      ++added;
      if (reports.size() >= (1u << 16)) flush_reports();
      return;
    }
    if (block.size() + line.size() > list::kMaxAppendBytes && !write_block()) {
      failure = error;
      return;
    }
    block += line;
    ++pending;
    where().append("added: ").append(shown).append("\n");
  };
  // The rows wait in a short queue before they are taken, the place of
  // their number in the set fetched meanwhile: the set of a long list is
  // far larger than the cache, and a row would wait for it otherwise.
  constexpr std::size_t kAhead = 16;
  std::array<Row, kAhead> queue;
  std::size_t first = 0;
  std::size_t queued = 0;
  parse_import_rows(bytes, now_stamp(), [&](ImportRow& item) {
    if (!failure.empty()) return;
    Row& row = queue[(first + queued) % kAhead];
    row.line_no = item.line_no;
    row.ok = item.ok;
    row.refused.swap(item.refused);  // the room goes back for the next row
    if (item.ok) {
      row.line.clear();
      list::append_record_line(row.line, item.name, item.area_code, item.prefix, item.last_four,
                               item.added);
      row.key_size = item.key.copy(row.key_bytes, sizeof row.key_bytes);
      row.code = item.code;
      // A made line holds no number but its own when its name has no digit
      // and no hyphen (a name that fits its columns keeps the line one
      // piece).
      row.plain = row.line.size() - 2 < list::kPieceChars &&
                  std::none_of(item.name.begin(), item.name.end(), [](char c) {
                    return (c >= '0' && c <= '9') || c == '-' || c == '\r';
                  });
      held.prefetch(row.code);
    }
    if (++queued < kAhead) return;
    take(queue[first]);
    first = (first + 1) % kAhead;
    --queued;
  });
  for (; queued > 0; first = (first + 1) % kAhead, --queued) take(queue[first]);
  if (failure.empty() && !o.dry_run && !write_block()) failure = error;
  if (!failure.empty()) {
    // What was refused is said; what was to be added with the failed block
    // is not there.
    std::string kept;
    std::istringstream lines(reports);
    for (std::string l; std::getline(lines, l);)
      if (l.find(": refused: ") != std::string::npos) kept += l + "\n";
    out << kept << o.path << ": " << added << " added before the failure\n";
    return report_error(err, failure);
  }
  flush_reports();
  if (lock && !lock->release()) return report_error(err, o.path + ": " + error_text(errno));
  out << o.path << ": " << added << (o.dry_run ? " would be" : "") << " added, " << refused
      << " refused" << (o.dry_run ? "; nothing changed (--dry-run)" : "") << "\n";
  return refused > 0 ? kFound : kOk;
}

// Puts the backup back: the list the last change replaced. The list it
// replaces becomes the backup in turn, so a second restore undoes the first.
int cmd_restore(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  const std::string bak = o.path + std::string(kBackupSuffix);
  std::string saved;
  {
    // Read, never followed: the backup is a file of ours beside the list.
    const int fd = ::open(bak.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const std::string why = fd < 0 ? error_text(errno) : "not a regular file";
      if (fd >= 0) ::close(fd);
      return report_error(err, bak + ": " + why + "; there is no earlier list to restore");
    }
    ::close(fd);
    std::string error;
    if (!read_whole(bak, saved, error)) return report_error(err, error);
  }
  return rewrite(o, out, err, [&](std::string_view file, Change& change) {
    // Lines that go and lines that come back, counted as a multiset: how
    // much of the list the restore changes, whatever moved.
    std::unordered_map<std::string_view, long long> count;
    for_each_line(file, [&](const Line& l) { ++count[file.substr(l.begin, l.end - l.begin)]; });
    const std::string_view back = saved;
    long long coming = 0;
    for_each_line(back, [&](const Line& l) {
      auto at = count.find(back.substr(l.begin, l.end - l.begin));
      if (at != count.end() && at->second > 0)
        --at->second;
      else
        ++coming;
    });
    long long going = 0;
    for (const auto& [line, n] : count) going += n;
    change.changed = file != back;
    if (change.changed)
      change.notes.push_back("restored " + bak + ": " + std::to_string(going) + " line" +
                             (going == 1 ? "" : "s") + " of the list go, " +
                             std::to_string(coming) + " come" + (coming == 1 ? "s" : "") + " back");
    change.produce = [back](BlockWriter& w) { w.put(back); };
    return kOk;
  });
}

// ------------------------------------------------------ stats and export

int cmd_stats(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  if (!o.args.empty()) throw BadUsage{"stats takes no arguments"};
  ReadList list;
  std::string error;
  if (!open_list(o.path, list, error)) return report_error(err, error);
  // The pages as the door counts them, from the file itself.
  list::Error unread;
  auto stream = list::list_open_read(o.path.c_str(), &unread);
  if (!stream) return report_error(err, unread);
  const list::PageCount pages = list::list_count_pages(*stream);
  if (stream->error() != 0) return report_error(err, list::Error{o.path, stream->error()});
  // Both reads must have seen the same list.
  if (stream->file_size() != static_cast<long long>(list.map.bytes().size()))
    return report_error(err, o.path + ": changed while it was read (" +
                                 std::to_string(list.map.bytes().size()) + " bytes, now " +
                                 std::to_string(stream->file_size()) +
                                 "); nothing was written; run the command again");
  out << stats_text(list.map.bytes(), pages);
  out.flush();
  err << left_out_note(left_out_lines(list.map.bytes()), "stats");
  return kOk;
}

// Writes the export to `path` whole or not at all: into a new file of its
// own beside it (made exclusively, never through a link), renamed over the
// name once complete. A link planted at the name is refused, not replaced.
int export_to_file(std::string_view list_bytes, ExportFormat format, const std::string& path,
                   std::ostream& err) {
  struct stat at {};
  if (::lstat(path.c_str(), &at) == 0 && !S_ISREG(at.st_mode))
    return report_error(err, list::refused_beside(path, S_ISLNK(at.st_mode) ? ELOOP : EINVAL));
  std::string temp;
  list::Error error;
  const int fd =
      list::create_beside(folder_of(path) + "/." + name_of(path) + ".", ".tmp", temp, error);
  if (fd < 0) return report_error(err, error);
  // What a file made the plain way would get: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  BlockWriter writer(fd);
  export_list(list_bytes, format, [&writer](std::string_view block) { writer.put(block); });
  bool ok = writer.flush() && ::fchmod(fd, 0666 & ~mask) == 0;
  if (!ok && writer.error() != 0) errno = writer.error();
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  if (::close(fd) != 0 && ok)
    ok = false;
  else
    errno = saved;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = path + ": " + error_text(errno) + "; the file is as it was";
    ::unlink(temp.c_str());
    return report_error(err, why);
  }
  return kOk;
}

int cmd_export(const Options& o, std::ostream& out, std::ostream& err, bool /*progress*/) {
  if (o.args.size() != 1) throw BadUsage{"export takes a format: csv, json, html, tip or syncterm"};
  const auto format = parse_export_format(o.args[0]);
  if (!format)
    throw BadUsage{"export: no format " + o.args[0] + " (csv, json, html, tip, syncterm)"};
  ReadList list;
  std::string error;
  if (!open_list(o.path, list, error)) return report_error(err, error);
  // Every line the export leaves out is named, so that none goes unseen.
  const std::string note = left_out_note(left_out_lines(list.map.bytes()), "export");
  if (!o.output) {
    export_list(list.map.bytes(), *format, [&out](std::string_view block) { out << block; });
    out.flush();
    err << note;
    return kOk;
  }
  // Writing over the list itself (under any of its names) would empty it
  // before a byte of it was read.
  struct stat to {};
  struct stat from {};
  if (::stat(o.output->c_str(), &to) == 0 && ::fstat(list.fd, &from) == 0 &&
      to.st_dev == from.st_dev && to.st_ino == from.st_ino)
    return report_error(err, *o.output + ": that is the list itself; export to another file");
  const int code = export_to_file(list.map.bytes(), *format, *o.output, err);
  if (code == kOk) err << note;
  return code;
}

// ------------------------------------------------------ the command line

using Handler = int (*)(const Options&, std::ostream&, std::ostream&, bool progress);

// Every command, once: its name, its lines in --help (usage, a tab, what it
// does; one line each), whether it changes the list (and so takes
// --dry-run), whether it takes arguments, the options that belong to it,
// and what runs it.
struct Command {
  std::string_view name;
  std::string_view help;
  bool changes;
  bool takes_args;
  std::string_view options;  // e.g. "-n", "--phone --match"
  Handler handler;
};

constexpr Command kCommands[] = {
    {"show", "show [-n]\tthe list as callers see it; -n numbers the lines", false, false, "-n",
     cmd_show},
    {"check", "check\tproblems by line, with their fixes (exit 1 if any)", false, false, "",
     cmd_check},
    {"repair",
     "repair [--unhide]\tCR LF line ends, a last line end, no final Ctrl-Z;\n"
     "\t--unhide also removes a Ctrl-Z that hides text",
     true, false, "--unhide", cmd_repair},
    {"add", "add NAME AREA PREFIX LAST\tadd an entry as the door does", true, true, "", cmd_add},
    {"remove",
     "remove LINE...\tremove lines (numbers as show -n gives them)\n"
     "remove --phone KEY\tremove the lines holding a number, 555-100-1000\n"
     "\t(or 5551001000: by digits alone, as dedupe does)\n"
     "remove --match TEXT\tremove the lines holding a text (any case)",
     true, true, "--phone --match", cmd_remove},
    {"dedupe", "dedupe\tkeep the first line of each number (digits alone)", true, false, "",
     cmd_dedupe},
    {"sort", "sort\tsort by name, any case, equal names in order", true, false, "", cmd_sort},
    {"restore",
     "restore\tput back BBS.TXT.bak (the list before the last\n"
     "\tchange); the list replaced becomes BBS.TXT.bak",
     true, false, "", cmd_restore},
    {"stats", "stats\tentries, pages, duplicates, dates, area codes", false, false, "", cmd_stats},
    {"export", "export FORMAT [-o FILE]\tcsv, json, html, tip or syncterm", false, true, "-o",
     cmd_export},
    {"import", "import FILE\tadd entries from CSV or door-format lines", true, true, "",
     cmd_import},
};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// Whether `option` is one of the space-separated `options`.
bool takes_option(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t space = options.find(' ');
    if (options.substr(0, space) == option) return true;
    options.remove_prefix(space == std::string_view::npos ? options.size() : space + 1);
  }
  return false;
}

Options parse(const std::vector<std::string>& args) {
  Options o;
  bool options_done = false;
  auto value = [&](std::size_t& i, const std::string& name) {
    if (i + 1 >= args.size()) throw BadUsage{name + " needs a value"};
    return args[++i];
  };
  bool folder = false;
  bool file = false;
  std::vector<std::string> given;  // the command's own options, as given
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (options_done || a.empty() || a[0] != '-' || a == "-") {
      if (o.command.empty())
        o.command = a;
      else
        o.args.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
    } else if (a == "-C") {
      o.path = value(i, a) + "/" + list::kListFile;
      folder = true;
    } else if (a == "-f") {
      o.path = value(i, a);
      file = true;
    } else if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "-n") {
      o.numbers = true;
      given.push_back(a);
    } else if (a == "--unhide") {
      o.unhide = true;
      given.push_back(a);
    } else if (a == "--phone") {
      o.phone = value(i, a);
      given.push_back(a);
    } else if (a == "--match") {
      o.match = value(i, a);
      given.push_back(a);
    } else if (a == "-o") {
      o.output = value(i, a);
      given.push_back(a);
    } else if (a == "--help" || a == "-h") {
      o.command = "help";
    } else if (a == "--version") {
      o.command = "version";
    } else {
      throw BadUsage{"unknown option " + a};
    }
  }
  if (folder && file) throw BadUsage{"-C and -f cannot go together"};
  if (o.path.empty()) throw BadUsage{"-f needs a file name"};
  if (o.command.empty()) throw BadUsage{"no command given"};
  o.named = folder || file;
  if (o.command == "help" || o.command == "version") return o;
  const Command* c = find_command(o.command);
  if (c == nullptr) throw BadUsage{"no command " + o.command};
  // Options only where they mean something.
  for (const std::string& option : given)
    if (!takes_option(c->options, option))
      throw BadUsage{option + " does not belong to " + o.command};
  if (o.dry_run && !c->changes)
    throw BadUsage{"--dry-run belongs to a command that changes the list"};
  if (!c->takes_args && !o.args.empty()) throw BadUsage{o.command + " takes no arguments"};
  // Messages name the list by its full path.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(o.path, ec);
  if (!ec) o.path = full.string();
  return o;
}

}  // namespace

std::string usage() {
  std::string text =
      "Usage: velloquard-list [-C DIR | -f FILE] [--dry-run] COMMAND [ARGS]\n"
      "Looks after the door's list file (./BBS.TXT unless -C or -f say otherwise),\n"
      "safely while nodes use it: changes are made under the list's lock.\n"
      "\n"
      "Commands:\n";
  for (const Command& c : kCommands) {
    std::string_view lines = c.help;
    while (!lines.empty()) {
      const std::size_t nl = lines.find('\n');
      const std::string_view line = lines.substr(0, nl);
      lines.remove_prefix(nl == std::string_view::npos ? lines.size() : nl + 1);
      const std::size_t tab = line.find('\t');
      std::string left(line.substr(0, tab));
      left.resize(std::max<std::size_t>(left.size() + 1, 26), ' ');
      text += "  " + left + std::string(line.substr(tab + 1)) + "\n";
    }
  }
  text +=
      "\n"
      "Options:\n"
      "  -C DIR       the list is DIR/BBS.TXT\n"
      "  -f FILE      the list is FILE\n"
      "  --dry-run    print what would change and change nothing\n"
      "  --version    the version\n"
      "  --help       this text\n"
      "\n"
      "A changed list replaces the old one whole; the old one is kept as BBS.TXT.bak,\n"
      "and restore puts it back.\n"
      "Exit: 0 done, 1 check found something or an entry was refused,\n"
      "      2 a bad command line or a list that cannot be used.\n";
  return text;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  Options o;
  try {
    o = parse(args);
    if (o.command == "help") {
      out << usage();
      return kOk;
    }
    if (o.command == "version") {
      out << "velloquard-list " << VQ_VERSION << "\n";
      return kOk;
    }
    const Command& c = *find_command(o.command);
    // A list missing from the current folder is most often a run in the
    // wrong one. add and import make a missing list, as the door does.
    struct stat st {};
    if (!o.named && c.name != "add" && c.name != "import" && ::stat(o.path.c_str(), &st) != 0 &&
        errno == ENOENT) {
      err << "velloquard-list: " << o.path << ": " << error_text(ENOENT)
          << "; give the door's folder with -C DIR, or run this in it\n";
      return kUnusable;
    }
    return c.handler(o, out, err, progress);
  } catch (const BadUsage& bad) {
    err << "velloquard-list: " << bad.why << " (try velloquard-list --help)\n";
    return kUnusable;
  }
}

}  // namespace vq::tool
