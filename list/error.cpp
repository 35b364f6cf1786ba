// An Error in words.
#include "list/error.hpp"

#include <ostream>
#include <system_error>

namespace vq::list {

std::string Error::reason() const {
  // The generic category says what strerror(3) says, without its shared buffer
  // (the sysop's tool reports from several threads).
  if (message.empty()) return std::generic_category().message(err);
  return message;
}

std::string Error::text() const { return path.empty() ? reason() : path + ": " + reason(); }

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

}  // namespace vq::list
