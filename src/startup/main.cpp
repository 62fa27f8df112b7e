// Morrowvane's entry point.
#include <sys/resource.h>

#include <string>
#include <vector>

#include "base/memory.hpp"
#include "startup/run.hpp"

namespace {

// Browser mode holds a descriptor for every connection, and the children, pipes, databases and
// files of the rest of the program come on top. The usual soft limit of 1,024 is soon reached,
// while the hard limit the system grants is much higher: the soft limit is raised to it.
void raise_descriptor_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &r);
}

}  // namespace

int main(int argc, char** argv) {
  raise_descriptor_limit();
  mv::memory::bound_arenas();
  return mv::startup::run(std::vector<std::string>(argv, argv + argc));
}
