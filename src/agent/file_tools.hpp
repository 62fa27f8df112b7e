#pragma once
// The built-in agent's project paths and file tools. Every path the model gives is resolved
// inside the project folder (links followed for the parts that exist) or refused; files are
// named back relative to it with "/" separators. The tools are blocking and share nothing.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mv::agent {

namespace fs = std::filesystem;

// Folder names neither list_files nor search enters.
bool is_skipped_folder(std::string_view name);

// The path inside `root` (canonical), or "Path {arg} is outside the project folder."; a path
// holding a NUL character is refused ("path holds a NUL character."). An empty one is the root.
Result<fs::path> resolve_in_project(const fs::path& root, std::string_view arg);
// The same for a path that names a file: an empty one is refused ("path is empty.").
Result<fs::path> resolve_file_in_project(const fs::path& root, std::string_view arg);
std::string project_rel_path(const fs::path& root, const fs::path& path);

// The string member, or "" when absent or not a string.
std::string string_argument(const json::Value& args, std::string_view key);
// "{n} line(s)": the lines a file of this content holds (a last line without its line feed counts,
// a final line feed starts none; empty content holds 0).
std::string lines_text(std::string_view content);
std::optional<std::int64_t> tool_int_argument(const json::Value& args, std::string_view key);

// Runs list_files, read_file, write_file, edit_file or search. The text for the model, or the
// failure text (without "Error: ").
Result<std::string> file_tools_blocking(const fs::path& root, std::string_view tool, const json::Value& args);

// Writes the bytes of a tool's file. Tests may put a slower writer in place.
// Writes bytes to a file of the project (path relative to root, its folders made), through the
// same writer as write_file; the project-relative path written, or the failure text.
Result<std::string> write_project_file(const fs::path& root, std::string_view arg, std::string_view bytes);

// Replaces a file's bytes (files::write_over: a failed write leaves the old file, and what is
// no regular file is refused), the one writer of write_file, edit_file and an undo's
// write-back; tests may put a slower one in place. The error is the reason alone.
Status write_bytes(const fs::path& path, std::string_view bytes);

// The writer the file tools use (tests: one that fails; empty: the real one). Any thread may set
// it; a write under way keeps the writer it took.
using FileWriter = std::function<Status(const fs::path& path, std::string_view bytes)>;
void set_file_writer_for_tests(FileWriter writer);

}  // namespace mv::agent
