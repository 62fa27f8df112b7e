/*
 * Wraps dlopen and dlsym so that each failure becomes an Error whose sentence names the feature in
 * need. Library::open passes the loader's message through passing_shortage to choose between "try
 * again" and "could not be opened", both ErrorCode::unavailable. open_module builds on it, with
 * not_found for an absent file and invalid for one lacking the entry point.
 */
#include "base/loadable.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/os_error.hpp"
#include "base/paths.hpp"

namespace mv::loadable {

int passing_shortage(std::string_view loader_message) {
  // ENFILE's text holds EMFILE's, so it is looked for first.
  for (const int code : {ENFILE, EMFILE, ENOMEM, EAGAIN}) {
    // The text may lie in buf or in static storage, so only the returned pointer is read, and only
    // within this turn of the loop.
    char buf[256];
    // The loader words the reason with the same text (and the same locale) as strerror.
    const std::string_view text = strerror_r(code, buf, sizeof buf);
    // An empty text would be found in every message, hence the check.
    if (!text.empty() && loader_message.find(text) != std::string_view::npos) return code;
  }
  return 0;
}

Result<Library> Library::open(const std::string& file, const std::string& feature) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call; RTLD_LOCAL keeps the
  // library's symbols out of open_module's RTLD_DEFAULT lookup.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears the error it returns, so it is called once and copied.
    const char* said = ::dlerror();
    const std::string why = said ? said : "unknown error";
    if (const int code = passing_shortage(why)) {
      // The number goes along for callers that tell shortages apart; the sentence is whole.
      ErrorDetail detail;
      detail.os_error = code;
      return fail(ErrorCode::unavailable,
                  os_error_text(code) + ": " + feature + " could not open the library " + file +
                      " just now; it is tried again at the next use.",
                  std::move(detail));
    }
    return fail(ErrorCode::unavailable,
                feature + " needs the library " + file + ", which could not be opened (" + why + ").");
  }
  return Library(handle, file);
}

void* Library::find(const char* name) const { return ::dlsym(handle_, name); }

Error missing_function(const Library& library, const std::string& feature, const std::string& name) {
  return fail(ErrorCode::unavailable, feature + " needs " + name + " from the library " + library.file() +
                                          ", which does not have it (the installed version is too old).");
}

Result<ModuleEntry> open_module(const std::string& file_name, const char* entry_point, const std::string& feature) {
  if (void* address = ::dlsym(RTLD_DEFAULT, entry_point)) return ModuleEntry{address, file_name};
  const std::filesystem::path folder = paths::own_program().parent_path();
  const std::string file = (folder / file_name).string();
  std::error_code ec;
  // An empty folder would leave a bare name, which dlopen would search for in the system's library
  // paths. With ec, a failed check counts as missing instead of throwing.
  if (folder.empty() || !std::filesystem::exists(file, ec))
    return fail(ErrorCode::not_found, feature + " needs the library " + file + ", which is missing.");
  auto library = Library::open(file, feature);
  if (!library) return std::move(library).take_error();
  void* address = library->find(entry_point);
  if (!address)
    return fail(ErrorCode::invalid, feature + " needs the library " + file + ", which is not a module of Morrowvane.");
  // The address outlives `library`, whose handle is never closed.
  return ModuleEntry{address, file};
}

Error other_version(const ModuleEntry& entry, const std::string& feature) {
  return fail(ErrorCode::invalid,
              feature + " needs the library " + entry.file + ", which belongs to another version of Morrowvane.");
}

}  // namespace mv::loadable
