// The PDF module (libmv_pdf.so): the program's only code that calls poppler-cpp. The program
// loads it the first time a PDF is read; see pdf_module.hpp.
#include "library/pdf_module.hpp"

#include <memory>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

namespace mv::library::pdf_module {

struct Document {
  std::unique_ptr<poppler::document> pdf;
};

namespace {

// poppler's complaints about a damaged file would go to standard error.
void silence(const std::string&, void*) {}

Document* open(const char* path) {
  static const bool quiet = [] {
    poppler::set_debug_error_function(silence, nullptr);
    return true;
  }();
  (void)quiet;
  std::unique_ptr<poppler::document> pdf(poppler::document::load_from_file(path));
  if (!pdf || pdf->is_locked()) return nullptr;
  return new Document{std::move(pdf)};
}

int pages(const Document* document) { return document->pdf->pages(); }

std::string page_text(const Document* document, int index) {
  std::unique_ptr<poppler::page> page(document->pdf->create_page(index));
  if (!page) return {};
  const auto bytes = page->text(poppler::rectf(), poppler::page::physical_layout).to_utf8();
  return std::string(bytes.data(), bytes.size());
}

void close(Document* document) { delete document; }

constexpr Module kModule{kVersion, open, pages, page_text, close};

}  // namespace

}  // namespace mv::library::pdf_module

extern "C" __attribute__((visibility("default"))) const mv::library::pdf_module::Module* mv_pdf_module() {
  return &mv::library::pdf_module::kModule;
}
