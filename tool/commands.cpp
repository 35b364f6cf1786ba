// The commands of velloquard-list. Reading commands look at the file as it
// is; changing commands work under the list's lock through ListRewrite (or,
// for single entries, the store the door appends with).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "check.hpp"
#include "list/beside.hpp"
#include "list/list_file.hpp"
#include "list/record.hpp"
#include "list/store.hpp"
#include "list_text.hpp"
#include "report.hpp"
#include "rewrite.hpp"
#include "tool.hpp"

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
    error = path + ": " + std::strerror(errno);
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

int cmd_show(const Options& o, std::ostream& out, std::ostream& err) {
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

int cmd_check(const Options& o, std::ostream& out, std::ostream& err, bool progress) {
  // Read, not mapped: a long list goes faster through a small buffer that
  // stays in the cache than through page tables built for it.
  const int fd = ::open(o.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  std::string why;
  if (fd < 0 || ::fstat(fd, &st) != 0)
    why = std::strerror(errno);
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
    text += o.path + ":" + std::to_string(f.line) + ": " + f.text + "\n";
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
    text += note + "\n";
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

int cmd_remove(const Options& o, std::ostream& out, std::ostream& err) {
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

int cmd_repair(const Options& o, std::ostream& out, std::ostream& err) {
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

int cmd_add(const Options& o, std::ostream& out, std::ostream& err) {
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
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) {
    error = path + ": cannot be read";
    return false;
  }
  bytes = all.str();
  return true;
}

int cmd_import(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.args.size() != 1) throw BadUsage{"import takes one FILE"};
  const std::string& from = o.args[0];
  std::string bytes;
  std::string error;
  if (!read_whole(from, bytes, error)) return report_error(err, error);
  list::FileListStore store(o.path);
  store.on_problem(
      [&err](const list::Error& what) { err << "velloquard-list: " << what.text() << "\n"; });
  list::Error why;
  const std::vector<ImportItem> items = parse_import(bytes);
  // A dry run adds nothing, so the door's rule (a line that holds the key
  // as a piece of its text) is also asked of the lines it would have added
  // before: every stretch of them as long as some key here.
  std::set<std::size_t> key_sizes;
  for (const ImportItem& item : items)
    if (item.record) key_sizes.insert(item.record->key().size());
  std::deque<std::string> batch_lines;
  std::unordered_set<std::string_view> batch_text;
  int refused = 0;
  int added = 0;
  for (const ImportItem& item : items) {
    const std::string where = from + ":" + std::to_string(item.line_no) + ": ";
    if (!item.record) {
      out << where << "refused: " << item.refused << "\n";
      ++refused;
      continue;
    }
    const list::Record& r = *item.record;
    std::string line = r.line();
    line.resize(line.size() - 2);
    if (o.dry_run) {
      const list::PhoneCheck check = store.has_phone(r.key(), why);
      if (check == list::PhoneCheck::failed) return report_error(err, why);
      if (check == list::PhoneCheck::found || batch_text.contains(r.key())) {
        out << where << "refused: " << r.key() << " is listed already\n";
        ++refused;
      } else {
        out << where << "would add: " << line << "\n";
        ++added;
        const std::string_view kept = batch_lines.emplace_back(line);
        for (const std::size_t size : key_sizes)
          for (std::size_t at = 0; at + size <= kept.size(); ++at)
            batch_text.insert(kept.substr(at, size));
      }
      continue;
    }
    switch (store.append(r, why)) {
      case list::AppendResult::added:
        out << where << "added: " << line << "\n";
        ++added;
        break;
      case list::AppendResult::duplicate:
        out << where << "refused: " << r.key() << " is listed already\n";
        ++refused;
        break;
      case list::AppendResult::failed:
        out << o.path << ": " << added << " added before the failure\n";
        return report_error(err, why);
    }
  }
  out << o.path << ": " << added << (o.dry_run ? " would be" : "") << " added, " << refused
      << " refused" << (o.dry_run ? "; nothing changed (--dry-run)" : "") << "\n";
  return refused > 0 ? kFound : kOk;
}

// ------------------------------------------------------ stats and export

int cmd_stats(const Options& o, std::ostream& out, std::ostream& err) {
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
    const std::string why = path + ": " + std::strerror(errno) + "; the file is as it was";
    ::unlink(temp.c_str());
    return report_error(err, why);
  }
  return kOk;
}

int cmd_export(const Options& o, std::ostream& out, std::ostream& err) {
  if (o.args.size() != 1) throw BadUsage{"export takes a format: csv, json, html, tip or syncterm"};
  const auto format = parse_export_format(o.args[0]);
  if (!format)
    throw BadUsage{"export: no format " + o.args[0] + " (csv, json, html, tip, syncterm)"};
  ReadList list;
  std::string error;
  if (!open_list(o.path, list, error)) return report_error(err, error);
  if (!o.output) {
    export_list(list.map.bytes(), *format, [&out](std::string_view block) { out << block; });
    return kOk;
  }
  // Writing over the list itself (under any of its names) would empty it
  // before a byte of it was read.
  struct stat to {};
  struct stat from {};
  if (::stat(o.output->c_str(), &to) == 0 && ::fstat(list.fd, &from) == 0 &&
      to.st_dev == from.st_dev && to.st_ino == from.st_ino)
    return report_error(err, *o.output + ": that is the list itself; export to another file");
  return export_to_file(list.map.bytes(), *format, *o.output, err);
}

// ------------------------------------------------------ the command line

Options parse(const std::vector<std::string>& args) {
  Options o;
  bool options_done = false;
  auto value = [&](std::size_t& i, const std::string& name) {
    if (i + 1 >= args.size()) throw BadUsage{name + " needs a value"};
    return args[++i];
  };
  bool folder = false;
  bool file = false;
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
    } else if (a == "--unhide") {
      o.unhide = true;
    } else if (a == "--phone") {
      o.phone = value(i, a);
    } else if (a == "--match") {
      o.match = value(i, a);
    } else if (a == "-o") {
      o.output = value(i, a);
    } else if (a == "--help" || a == "-h") {
      o.command = "help";
    } else {
      throw BadUsage{"unknown option " + a};
    }
  }
  if (folder && file) throw BadUsage{"-C and -f cannot go together"};
  if (o.path.empty()) throw BadUsage{"-f needs a file name"};
  if (o.command.empty()) throw BadUsage{"no command given"};
  // Options only where they mean something.
  const std::string& c = o.command;
  if (o.numbers && c != "show") throw BadUsage{"-n belongs to show"};
  if (o.unhide && c != "repair") throw BadUsage{"--unhide belongs to repair"};
  if ((o.phone || o.match) && c != "remove") throw BadUsage{"--phone and --match belong to remove"};
  if (o.output && c != "export") throw BadUsage{"-o belongs to export"};
  const bool changes =
      c == "repair" || c == "add" || c == "remove" || c == "dedupe" || c == "sort" || c == "import";
  if (o.dry_run && !changes && c != "help")
    throw BadUsage{"--dry-run belongs to a command that changes the list"};
  return o;
}

}  // namespace

std::string usage() {
  return "Usage: velloquard-list [-C DIR | -f FILE] [--dry-run] COMMAND [ARGS]\n"
         "Looks after the door's list file (./BBS.TXT unless -C or -f say otherwise),\n"
         "safely while nodes use it: changes are made under the list's lock.\n"
         "\n"
         "Commands:\n"
         "  show [-n]                 the list as callers see it; -n numbers the lines\n"
         "  check                     report problems with line numbers (exit 1 if any)\n"
         "  repair [--unhide]         CR LF line ends, a final line end, no trailing Ctrl-Z;\n"
         "                            --unhide also removes a Ctrl-Z that hides text\n"
         "  add NAME AREA PREFIX LAST add an entry as the door does\n"
         "  remove LINE...            remove lines (numbers as show -n gives them)\n"
         "  remove --phone KEY        remove the lines holding a number (555-100-1000)\n"
         "  remove --match TEXT       remove the lines holding a text (any case)\n"
         "  dedupe                    keep the first line of each number (digits alone)\n"
         "  sort                      sort by name, ignoring case, keeping equal names in order\n"
         "  stats                     entries, pages, duplicates, dates, area codes\n"
         "  export FORMAT [-o FILE]   csv, json, html, tip or syncterm\n"
         "  import FILE               add entries from CSV or door-format lines\n"
         "\n"
         "Options:\n"
         "  -C DIR       the list is DIR/BBS.TXT\n"
         "  -f FILE      the list is FILE\n"
         "  --dry-run    print what would change and change nothing\n"
         "  --help       this text\n"
         "\n"
         "A changed list replaces the old one whole; the old one is kept as BBS.TXT.bak.\n"
         "Exit: 0 done, 1 check found something or an entry was refused,\n"
         "      2 a bad command line or a list that cannot be used.\n";
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, bool progress) {
  Options o;
  try {
    o = parse(args);
    const std::string& c = o.command;
    if (c == "help") {
      out << usage();
      return kOk;
    }
    if ((c == "show" || c == "check" || c == "dedupe" || c == "sort" || c == "repair") &&
        !o.args.empty())
      throw BadUsage{c + " takes no arguments"};
    if (c == "show") return cmd_show(o, out, err);
    if (c == "check") return cmd_check(o, out, err, progress);
    if (c == "repair") return cmd_repair(o, out, err);
    if (c == "add") return cmd_add(o, out, err);
    if (c == "remove") return cmd_remove(o, out, err);
    if (c == "dedupe") return cmd_dedupe(o, out, err, progress);
    if (c == "sort") return cmd_sort(o, out, err, progress);
    if (c == "stats") return cmd_stats(o, out, err);
    if (c == "export") return cmd_export(o, out, err);
    if (c == "import") return cmd_import(o, out, err);
    throw BadUsage{"no command " + c};
  } catch (const BadUsage& bad) {
    err << "velloquard-list: " << bad.why << " (try velloquard-list --help)\n";
    return kUnusable;
  }
}

}  // namespace vq::tool
