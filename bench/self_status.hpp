#pragma once
// A field of /proc/self/status ("VmRSS:", "VmHWM:"), in MiB.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

inline double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field), nullptr) / 1024.0;
  return 0;
}
