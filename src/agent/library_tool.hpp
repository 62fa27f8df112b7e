#pragma once
// The built-in agent's document tool: the Library collections a run may search, and the body
// of search_docs.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "library/db.hpp"

namespace mv::runs {

// What the run start hands a run that may search the Library: the library's shared context,
// the local runtime's address (for the question's embedding) and the offered collections.
struct RunLibrary {
  struct Collection {
    std::string id;
    std::string name;
  };
  library::LibraryContext ctx;
  std::string base;
  std::vector<Collection> collections;
};

}  // namespace mv::runs

namespace mv::agent {

struct ToolOutcome;

// The run's collections whose name matches `wanted` without regard to case, or whose id is
// exactly `wanted`, in the run's order.
std::vector<std::string> find_collection_ids(const std::vector<runs::RunLibrary::Collection>& collections,
                                             const std::string& wanted);

// search_docs: the five best passages as "[n] label (collection)" blocks. Blocking.
ToolOutcome search_docs_tool(const runs::RunLibrary* library, const json::Value& args);

}  // namespace mv::agent
