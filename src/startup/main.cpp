// Morrowvane's entry point.
#include <cstdio>

int main(int, char**) {
  std::puts("Morrowvane 0.2.8");
  return 0;
}
