// velloquard-list's check on any bytes: the input becomes the list, which
// is checked once as a whole and once cut into many small pieces (tiny read
// buffers, many stretches, several threads). Both must find the same, line
// for line, and any line count must fit in the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tool/check.hpp"

namespace {

std::string text_of(const vq::tool::CheckResult& r) {
  std::string text = std::to_string(r.lines) + "\n";
  for (const auto& f : r.found) text += std::to_string(f.line) + ": " + f.text + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("BBS.TXT", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  vq::tool::CheckResult whole;
  vq::tool::CheckResult cut;
  std::string error;
  if (!vq::tool::check_list(fd, size, vq::tool::CheckShape(), whole, error, nullptr)) std::abort();
  const vq::tool::CheckShape small{128, 601, 0, 2};
  if (!vq::tool::check_list(fd, size, small, cut, error, nullptr)) std::abort();
  ::close(fd);
  if (whole.lines > size + 1 || text_of(whole) != text_of(cut)) std::abort();
  for (std::size_t i = 1; i < whole.found.size(); ++i)
    if (whole.found[i].line < whole.found[i - 1].line || whole.found[i].line == 0) std::abort();
  return 0;
}
