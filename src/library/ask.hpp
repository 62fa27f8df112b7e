#pragma once
// Answers from the collections: the best passages as numbered sources, then a model's answer
// told to use only them and to cite them as [1], [2], ...
#include <string>
#include <vector>

#include "library/search.hpp"

namespace mv::library::ask {

// "file · p.3", "file · line 17", or the file alone (line 0 or 1). Pure, safe from any thread.
std::string source_label(const std::string& file, const std::optional<std::uint32_t>& page, std::uint32_t line);

// The prompt. Each passage stands between a begin and an end line that its text cannot forge
// (look-alikes inside it are escaped), and the prompt says the sources are quoted data.
std::string build_prompt(const std::vector<LibraryHit>& hits, const std::string& question);

// The answer sent, with no model asked, when a search finds no passage.
inline constexpr const char* kNoMatchText = "Nothing in these documents matched.";

}  // namespace mv::library::ask
