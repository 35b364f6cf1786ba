// Files written beside the list, in a folder that other users may write to
// as well (docs/security.md). Nothing here follows a symbolic link: a name
// somebody else planted is refused or replaced, never written through.
// Ownership and mode are only ever set on a file just created here.
#pragma once

#include <sys/types.h>

#include <string>

#include "list/error.hpp"

namespace vq::list {

// Why `path` is refused because a link or something else stands there
// ("a symbolic link; nothing was written through it (remove it)"), or the
// plain reason `err` when it is neither.
Error refused_beside(const std::string& path, int err);

// Opens `path` to add to its end: an existing regular file of that name, or
// one created exclusively (with `mode`, less the umask). Never through a
// link, never a FIFO or device. -1 when it cannot, and `error` says why and
// what to do, and errno is ELOOP for a link, EINVAL for what is not a
// regular file; `created` tells whether this call made the file.
int open_beside_append(const std::string& path, mode_t mode, Error& error, bool* created = nullptr);

// Creates a new, empty file of its own: `stem` + a part nobody can predict
// + `suffix`, exclusively, mode 0600. Its name goes to `made`. -1 when it
// cannot, and `error` says why.
int create_beside(const std::string& stem, const std::string& suffix, std::string& made,
                  Error& error);

// A name `stem` + a part nobody can predict + `suffix` that does not exist
// yet (for link(2) and rename(2), which never follow the new name).
std::string unused_name(const std::string& stem, const std::string& suffix);

// Reads the whole regular file open on `fd` into `out` with read(2), never
// through a mapping: a file cut short under the reader is an error, not a
// SIGBUS. False, with `error` naming `path`, when a read failed or the file
// changed size while it was read.
bool read_whole(int fd, const std::string& path, std::string& out, Error& error);

}  // namespace vq::list
