#include "base/loadable.hpp"

#include <dlfcn.h>

namespace mv::loadable {

Result<Library> Library::open(const std::string& file, const std::string& feature) {
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(ErrorCode::unavailable, feature + " needs the library " + file + ", which could not be opened (" +
                                            std::string(why ? why : "unknown error") + ").");
  }
  return Library(handle, file);
}

void* Library::find(const char* name) const { return ::dlsym(handle_, name); }

Error missing_function(const Library& library, const std::string& feature, const std::string& name) {
  return fail(ErrorCode::unavailable, feature + " needs " + name + " from the library " + library.file() +
                                          ", which does not have it (the installed version is too old).");
}

}  // namespace mv::loadable
