// Reads one PDF the way the library does, in a program that does not link the PDF module: the
// module is found beside this program, as the real program finds it.
//   pdf_reader <file.pdf>
// Prints "<page>: <text>" per page, or the failure on standard error (exit 1).
#include <cstdio>

#include "library/extract.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto pages = mv::library::extract::extract_text(argv[1]);
  if (!pages) {
    std::fprintf(stderr, "%s\n", pages.error().c_str());
    return 1;
  }
  for (const auto& p : *pages) std::printf("%u: %s\n", p.page.value_or(0), p.text.c_str());
  return 0;
}
