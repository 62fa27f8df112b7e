#pragma once
// The wording of an operating-system failure in a message: the system's own text followed by
// " (os error N)", as in "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace mv {

// The one wording of an OS failure: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// The same form for a system error code; another category gives its own message.
std::string os_error_text(const std::error_code& ec);

}  // namespace mv
