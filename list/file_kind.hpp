// What may stand under the list's name: a regular file only. A FIFO, a device
// or a folder there is refused before it can hold an open or feed a read.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace vq::list {
namespace {

// The reason a path is not a list file, or nothing when it is a regular file.
inline const char* not_a_file(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  return S_ISDIR(mode) ? "Is a directory" : "not a regular file";
}

}  // namespace
}  // namespace vq::list
