// A stand-in for a PDF module left from another version of the program (or, built with
// MV_NO_ENTRY_POINT, a shared object that is no module at all).
#include "library/pdf_module.hpp"

#ifndef MV_NO_ENTRY_POINT
namespace {
constexpr mv::library::pdf_module::Module kStale{mv::library::pdf_module::kVersion - 1};
}

extern "C" const mv::library::pdf_module::Module* mv_pdf_module() { return &kStale; }
#else
extern "C" int mv_not_a_module() { return 0; }
#endif
