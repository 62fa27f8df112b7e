/*
 * Answers search_docs by turning the arguments into a query and a list of collection ids,
 * searching those collections and numbering the passages found. Bad arguments and failed searches
 * come back as an outcome whose text starts with "Error:", which the model can read and act on.
 */
#include "agent/library_tool.hpp"

#include "agent/dispatch.hpp"
#include "base/unicode.hpp"
#include "library/ask.hpp"
#include "library/search.hpp"

namespace mv::agent {

std::vector<std::string> find_collection_ids(const std::vector<runs::RunLibrary::Collection>& collections,
                                             const std::string& wanted) {
  const std::string lower = unicode::to_lower(wanted);
  std::vector<std::string> out;
  // Names can repeat, so several ids may come back, and the search then covers them all.
  for (const auto& c : collections)
    if (unicode::to_lower(c.name) == lower || c.id == wanted) out.push_back(c.id);
  return out;
}

ToolOutcome search_docs_tool(const runs::RunLibrary* lib, const json::Value& args) {
  auto text_arg = [&](const char* key) -> std::string {
    auto it = args.find(key);
    // A missing argument, one that isn't a string and one of only white space all read as empty.
    return it != args.end() && it->is_string() ? std::string(unicode::trim(it->get_ref<const std::string&>())) : "";
  };
  if (!lib) return {false, false, "Error: the Library is not enabled for this session."};
  const std::string query = text_arg("query");
  if (query.empty()) return {false, false, "Error: search_docs needs a non-empty query."};
  const std::string wanted = text_arg("collection");
  std::vector<std::string> ids;
  if (!wanted.empty()) {
    ids = find_collection_ids(lib->collections, wanted);
    if (ids.empty()) {
      // The error lists the offered names so that the model can correct its next call.
      std::string names;
      for (std::size_t i = 0; i < lib->collections.size(); ++i) names += (i ? ", " : "") + lib->collections[i].name;
      return {false, false, "Error: No collection named \"" + wanted + "\". Available: " + names + "."};
    }
  } else {
    // Without a collection argument the search covers the collections offered to this run.
    for (const auto& c : lib->collections) ids.push_back(c.id);
  }
  auto hits = library::search::search(lib->ctx, lib->base, ids, query, 5);
  if (!hits) return {false, false, "Error: " + hits.error()};
  // Finding nothing is a valid answer, so the second flag is true, unlike in the error returns.
  if (hits->empty()) return {false, true, "No matching passages in the Library."};
  std::string out;
  for (std::size_t i = 0; i < hits->size(); ++i) {
    const auto& h = (*hits)[i];
    if (i) out += "\n\n";
    out += "[" + std::to_string(i + 1) + "] " + library::ask::source_label(h.file, h.page, h.line) + " (" +
           h.collection_name + ")\n" + unicode::truncate(h.text, 1500);
  }
  return {false, true, out + "\n\nCite passages by number and file name."};
}

}  // namespace mv::agent
