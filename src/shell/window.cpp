// The native window: GTK 3 and WebKitGTK. The only translation unit that includes their headers.
#include "shell/shell.hpp"

#if !MV_HAVE_WINDOW

namespace mv::shell {

Result<std::unique_ptr<Shell>> open_window(ShellOptions) {
  return fail("This build has no desktop window.");
}

}  // namespace mv::shell

#else
namespace mv::shell {

Result<std::unique_ptr<Shell>> open_window(ShellOptions) {
  return fail("This build has no desktop window.");
}

}  // namespace mv::shell
#endif
