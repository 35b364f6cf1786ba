// The list file reader on any bytes: the input becomes BBS.TXT, which is
// read line by line, counted and searched for a phone key, the way the door
// does it. Kept to the reader's public calls, through a real file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "list/list_file.hpp"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = list_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  std::string error;
  if (auto list = list_open_read(path.c_str(), &error)) {
    char line[kLineBuffer];
    std::size_t total = 0;
    while (const std::size_t n = list->next_line(line)) {
      // A piece is at most 79 characters, zero-ended, free of CR and Ctrl-Z,
      // with a LF only at its end.
      if (n >= kLineBuffer || line[n] != '\0' || std::memchr(line, '\r', n) != nullptr ||
          std::memchr(line, 26, n) != nullptr || std::memchr(line, '\n', n - 1) != nullptr)
        std::abort();
      total += n;
      if (total > size) std::abort();
    }
  }
  if (auto list = list_open_read(path.c_str(), &error)) {
    const PageCount count = list_count_pages(*list);
    if (count.pagers < 1 || count.entry_count < 0 || count.entry_count > kPageLines) std::abort();
  }
  char reader[kLineBuffer];
  long long checked = -1;
  const PhoneCheck found = list_has_phone("555-123-4567", reader, error, path.c_str(), &checked);
  if (found == PhoneCheck::failed || checked != static_cast<long long>(size)) std::abort();
  return 0;
}
