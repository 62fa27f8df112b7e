#pragma once
// The door between the program and its loadable PDF module (libmv_pdf.so, beside the program).
// The module holds the only code that calls poppler-cpp. The program does not link poppler (nor
// what it pulls in: nss, freetype, fontconfig, ...); it loads the module the first time a PDF is
// read (extract.cpp), so a start maps none of them.
//
// Only the plain struct and functions below cross the boundary (both sides are built together,
// by the same compiler, against the same C++ library). The module calls nothing of the
// program's own code; it is linked with --no-undefined to keep it so.

#include <string>

namespace mv::library::pdf_module {

// Raised whenever the struct below changes.
inline constexpr int kVersion = 1;

// The name of the module's file, looked for in the folder of the running program.
inline constexpr const char* kFileName = "libmv_pdf.so";

// The entry point the module exports (extern "C", returns a const Module*).
inline constexpr const char* kEntryPoint = "mv_pdf_module";

// What needs the module, for the sentence when it cannot be loaded.
inline constexpr const char* kFeature = "Reading PDF files";

// An open PDF; made and freed by the module only.
struct Document;

// The module's table of functions, made by the module and valid for the program's life once the
// module is loaded (it is never unloaded). A Document is used by one thread at a time.
struct Module {
  int version = kVersion;  // kVersion of the module's build; a table of another is not used
  // Opens the PDF at `path`; null when it cannot be read as a PDF (damaged, not a PDF) or needs
  // a password.
  Document* (*open)(const char* path) = nullptr;
  int (*pages)(const Document* document) = nullptr;  // the number of pages, 0 for none
  // The text of page `index` (from 0) in its physical layout, as UTF-8; empty for a page that
  // cannot be read.
  std::string (*page_text)(const Document* document, int index) = nullptr;
  void (*close)(Document* document) = nullptr;  // frees a document open() made
};

}  // namespace mv::library::pdf_module
