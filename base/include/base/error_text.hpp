// The text of an errno value, as strerror gives it, from any thread:
// strerror may hand back a buffer that a call in another thread rewrites,
// and the sysop's tool reads the list on two threads.
#pragma once

#include <string.h>  // GNU strerror_r

#include <string>

namespace vq {

inline std::string error_text(int err) {
  char buffer[256];
  // The GNU strerror_r returns the text, in `buffer` or a constant string.
  return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace vq
