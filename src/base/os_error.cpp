#include "base/os_error.hpp"

#include <cstring>

namespace mv {

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message();
}

}  // namespace mv
