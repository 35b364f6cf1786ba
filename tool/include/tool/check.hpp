// What `check` reads out of a list: every line looked at once, a long list
// in stretches read side by side, the findings put together in line order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vq::tool {

struct Finding {
  std::size_t line;  // from 1
  std::string text;
};

struct CheckResult {
  std::size_t lines = 0;       // the lines before the first Ctrl-Z
  std::vector<Finding> found;  // in line order
  // Where the Ctrl-Z is that hides text after it, when one does.
  std::optional<std::size_t> hidden_from;
};

// How the work is cut up. The defaults suit a long list; tests make the
// pieces small, to reach every seam between them with a short one.
struct CheckShape {
  std::size_t buffer = 256 << 10;       // bytes read at a time
  std::size_t stretch = 256 << 20;      // most bytes of one stretch
  std::size_t parallel_from = 1 << 20;  // a shorter list is one stretch
  unsigned threads = 0;                 // 0: one per processor
};

// Checks the list open for reading on `fd`, its first `size` bytes.
// `progress(done, total)` is called now and then, on the calling thread.
// False, with the reason in `error`, when the file cannot be read.
bool check_list(int fd, std::size_t size, const CheckShape& shape, CheckResult& result,
                std::string& error, const std::function<void(std::size_t, std::size_t)>& progress);

}  // namespace vq::tool
