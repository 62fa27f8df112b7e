/*
 * Turns type information into short readable names, and hands out the one change signal that a
 * registry's users share.
 */
#include "app/states.hpp"

#include <cstdlib>

#include <cxxabi.h>

namespace mv::app {

std::string type_display_name(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : t.name();
  std::free(demangled);
  // Keep the last component of a qualified name ("mv::app::AppState" -> "AppState"), looking
  // only outside template brackets.
  int depth = 0;
  // Index just past the last "::" outside brackets: "a::B<c::D>" gives 3, hence "B<c::D>".
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

namespace {
// A type of its own, since the registry keys states by type.
struct WorkSignal {
  ChangeSignal signal;
};
}  // namespace

ChangeSignal work_signal(StateRegistry& states) {
  return states.get_or_manage<WorkSignal>([] { return std::make_shared<WorkSignal>(); })->signal;
}

}  // namespace mv::app
