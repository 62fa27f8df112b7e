// Morrowvane's entry point.
#include <string>
#include <vector>

#include "startup/run.hpp"

int main(int argc, char** argv) {
  return mv::startup::run(std::vector<std::string>(argv, argv + argc));
}
