// An Error in words.
#include "list/error.hpp"

#include <ostream>

#include "base/error_text.hpp"

namespace vq::list {

std::string Error::reason() const {
  // The one errno text of the project: strerror's words from any thread (the
  // sysop's tool reports from several).
  if (message.empty()) return error_text(err);
  return message;
}

std::string Error::text() const { return path.empty() ? reason() : path + ": " + reason(); }

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text(); }

}  // namespace vq::list
