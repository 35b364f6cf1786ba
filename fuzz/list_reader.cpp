// The list file reader on any bytes: the input becomes BBS.TXT, which is
// read line by line, counted and searched for a phone key, the way the door
// does it. The fast paths (counting, skipping lines that cannot match) must
// agree with the piece-by-piece reader. Kept to the reader's public calls,
// through a real file. The whole-buffer walk the sysop's tool uses must cut
// the very pieces the reader gives. The input read as one record must also
// read back.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "list/list_file.hpp"
#include "list/store.hpp"
#include "list/text.hpp"

using namespace vq::list;

namespace {

const std::string& list_path() {
  static const std::string path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "vq-fuzz-list-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    return dir + "/BBS.TXT";
  }();
  static const bool cleaned_up_at_exit = [] {
    return std::atexit([] {
             std::error_code ec;
             std::filesystem::remove_all(std::filesystem::path(list_path()).parent_path(), ec);
           }) == 0;
  }();
  (void)cleaned_up_at_exit;
  return path;
}

void upper(char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

// The pieces that hold `term`, read with or without skipping.
std::vector<std::string> matches(const std::string& path, const char* term, bool fold, bool skip,
                                 ScanWidth width) {
  std::vector<std::string> found;
  auto list = list_open_read(path.c_str(), nullptr, width);
  if (!list) return found;
  char line[kLineBuffer];
  char test[kLineBuffer];
  for (;;) {
    if (skip) list->skip_lines_without(term, fold);
    if (list->next_line(line) == 0) break;
    std::memcpy(test, line, sizeof test);
    if (fold) upper(test);
    if (std::strstr(test, term) != nullptr) found.emplace_back(line);
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both widths of the scans, by turns.
  const ScanWidth width = size > 0 && (data[0] & 1) != 0 ? ScanWidth::widest : ScanWidth::narrow;
  const std::string& path = list_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  Error error;
  long long pieces = -1;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto list = list_open_read(path.c_str(), &error)) {
    char line[kLineBuffer];
    std::size_t total = 0;
    pieces = 0;
    std::vector<std::string> walked;
    for_each_piece(bytes, [&](std::string_view piece, bool ended) {
      walked.push_back(std::string(piece) + (ended ? "\n" : ""));
    });
    while (const std::size_t n = list->next_line(line)) {
      if (static_cast<std::size_t>(pieces) >= walked.size() ||
          walked[static_cast<std::size_t>(pieces)] != std::string_view(line, n))
        std::abort();
      ++pieces;
      // A piece is at most 79 characters, zero-ended, free of CR and Ctrl-Z,
      // with a LF only at its end.
      if (n >= kLineBuffer || line[n] != '\0' || std::memchr(line, '\r', n) != nullptr ||
          std::memchr(line, 26, n) != nullptr || std::memchr(line, '\n', n - 1) != nullptr)
        std::abort();
      total += n;
      if (total > size) std::abort();
    }
    if (static_cast<std::size_t>(pieces) != walked.size()) std::abort();
  }
  if (auto list = list_open_read(path.c_str(), &error, width)) {
    const PageCount count = list_count_pages(*list);
    if (count.pagers < 1 || count.entry_count < 0 || count.entry_count > kPageLines) std::abort();
    const long long lines = (count.pagers - 1) * kPageLines + count.entry_count;
    if (lines != pieces) std::abort();
  }
  for (const auto& [term, fold] :
       {std::pair{"QUA", true}, std::pair{"Q", true}, std::pair{"555-1", false}}) {
    if (matches(path, term, fold, true, width) != matches(path, term, fold, false, width))
      std::abort();
  }
  FileListStore store(path, {}, width);
  if (store.has_phone("555-123-4567", error) == PhoneCheck::failed) std::abort();
  // A line read as a record is written back as the same line's record.
  if (const auto record = Record::parse(bytes)) {
    if (Record::parse(record->line()) != record) std::abort();
  }
  return 0;
}
