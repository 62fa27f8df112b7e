#include "base/loadable.hpp"

#include <dlfcn.h>

#include <filesystem>

#include "base/paths.hpp"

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

Result<ModuleEntry> open_module(const std::string& file_name, const char* entry_point, const std::string& feature) {
  if (void* address = ::dlsym(RTLD_DEFAULT, entry_point)) return ModuleEntry{address, file_name};
  const std::filesystem::path folder = paths::own_program().parent_path();
  const std::string file = (folder / file_name).string();
  std::error_code ec;
  if (folder.empty() || !std::filesystem::exists(file, ec))
    return fail(ErrorCode::not_found, feature + " needs the library " + file + ", which is missing.");
  auto library = Library::open(file, feature);
  if (!library) return std::move(library).take_error();
  void* address = library->find(entry_point);
  if (!address)
    return fail(ErrorCode::invalid, feature + " needs the library " + file + ", which is not a module of Morrowvane.");
  return ModuleEntry{address, file};
}

Error other_version(const ModuleEntry& entry, const std::string& feature) {
  return fail(ErrorCode::invalid,
              feature + " needs the library " + entry.file + ", which belongs to another version of Morrowvane.");
}

}  // namespace mv::loadable
