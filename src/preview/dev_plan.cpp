/*
 * Works out what a dev server start would run, so that it can be shown and later checked by hash.
 * The script comes from package.json, and the .npmrc settings that can change how it runs are
 * listed, with secrets hidden. Warnings are drawn from those listed lines and from the presence of
 * hooks. The hash covers the raw bytes of both files, so an edit that changes nothing visible
 * still changes the plan.
 */
#include "preview/dev_plan.hpp"

#include <algorithm>
#include <array>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::preview {

namespace fs = std::filesystem;

json::Ordered DevPlan::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["script"] = script;
  o["command"] = command;
  o["lines"] = lines;
  o["npmrc"] = npmrc;
  o["warnings"] = warnings;
  o["hash"] = hash;
  return o;
}

namespace {

// A project's package.json or .npmrc: a FIFO, a device or a huge file is refused, not waited on.
constexpr std::size_t kPackageFileLimit = files::kConfigFileLimit;

// The parsed package.json; a file that is missing, not UTF-8 or not JSON gives no script
// (kNoDevScript), one that cannot be read gives the reader's sentence.
Result<json::Ordered> read_package(const fs::path& folder, std::string* raw = nullptr) {
  auto bytes = files::read_file(folder / "package.json", kPackageFileLimit);
  // A missing file passes this line and gets the no-script answer below, so a folder without
  // package.json does not look like a read failure.
  if (!bytes && bytes.code() != ErrorCode::not_found) return std::move(bytes).take_error();
  if (!bytes || !unicode::is_valid(*bytes)) return fail(kNoDevScript);
  auto parsed = json::parse(*bytes);
  if (!parsed) return fail(kNoDevScript);
  if (raw) *raw = std::move(*bytes);
  return std::move(*parsed);
}

// Prefers "dev" over "start" and skips an entry that is blank or not a string: a dev of " " beside
// a start of "node a.js" gives "start".
std::optional<std::string> choose_script(const json::Ordered& pkg) {
  if (!pkg.is_object()) return std::nullopt;
  auto scripts = pkg.find("scripts");
  if (scripts == pkg.end() || !scripts->is_object()) return std::nullopt;
  for (const char* name : {"dev", "start"}) {
    auto s = scripts->find(name);
    if (s != scripts->end() && s->is_string() && !unicode::trim(s->get<std::string>()).empty())
      return std::string(name);
  }
  return std::nullopt;
}

// Expects a key in lower case without leading dashes, as scan_npmrc prepares it. The suffix test
// takes in registries set for one scope, such as "@scope:registry".
bool shown_whole(const std::string& key) {
  static constexpr std::array<const char*, 12> kKeys{
      "git",          "shell",        "prefix",       "registry",      "userconfig",     "init-module",
      "script-shell", "node-options", "globalconfig", "onload-script", "ignore-scripts", "foreground-scripts"};
  return std::any_of(kKeys.begin(), kKeys.end(), [&](const char* k) { return key == k; }) || key.ends_with(":registry");
}

}  // namespace

// Drops the reason for a failure: an unreadable file and a project without a script both give
// nothing.
std::optional<std::string> read_package_scripts(const fs::path& folder) {
  auto pkg = read_package(folder);
  if (!pkg) return std::nullopt;
  return choose_script(*pkg);
}

std::vector<std::string> scan_npmrc(const std::string& bytes) {
  std::vector<std::string> out;
  const std::string textual = unicode::lossy(bytes);
  for (std::string_view raw : text::split(textual, '\n')) {
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view line = unicode::trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The key ends at the first equals sign or space, and a line with neither is a key as a whole.
    const std::string_view key = unicode::trim(line.substr(0, line.find_first_of("= ")));
    // The min keeps the start within the key: one made of dashes alone gives an empty string where
    // substr would otherwise throw.
    std::string norm(key.substr(std::min(key.find_first_not_of('-'), key.size())));
    norm = text::ascii_lower(norm);
    // Tested before the list of shown keys, so a key that fits both stays hidden. "_authToken=abc"
    // is listed as "_authToken = (hidden)"; keys that match neither test are left out.
    if (norm.find("auth") != std::string::npos || norm.find("token") != std::string::npos ||
        norm.find("password") != std::string::npos) {
      out.push_back(std::string(key) + " = (hidden)");
    } else if (shown_whole(norm)) {
      out.push_back(text::strip_url_credentials(line, "(hidden)"));
    }
  }
  return out;
}

Result<DevPlan> dev_plan_for(const fs::path& folder) {
  std::string pkg_bytes;
  auto pkg = read_package(folder, &pkg_bytes);
  if (!pkg) return std::move(pkg).take_error();
  auto script = choose_script(*pkg);
  if (!script) return fail(kNoDevScript);
  auto npmrc_bytes = files::read_file(folder / ".npmrc", kPackageFileLimit);
  // A missing .npmrc is normal and counts as empty, but one that cannot be read stops the plan,
  // since its settings could not be shown.
  if (!npmrc_bytes && npmrc_bytes.code() != ErrorCode::not_found) return std::move(npmrc_bytes).take_error();
  const std::string npmrc = npmrc_bytes ? *npmrc_bytes : std::string();

  DevPlan plan;
  plan.script = *script;
  plan.command = "npm run " + *script;
  plan.lines.push_back(plan.command);
  // choose_script has already found "scripts" to be an object, so this lookup does not add a key.
  const auto& scripts = (*pkg)["scripts"];
  // npm runs these hooks around the script by itself, so they are listed in running order: for
  // "dev" that is predev, dev, postdev.
  for (const std::string& name : {"pre" + *script, *script, "post" + *script}) {
    auto s = scripts.find(name);
    if (s != scripts.end() && s->is_string()) plan.lines.push_back(name + ": " + s->get<std::string>());
  }
  plan.npmrc = scan_npmrc(npmrc);
  auto any = [&](auto pred) { return std::any_of(plan.npmrc.begin(), plan.npmrc.end(), pred); };
  if (any([](const std::string& e) { return e.starts_with("script-shell") || e.starts_with("shell"); }))
    plan.warnings.push_back("This project's .npmrc changes which shell runs the script.");
  if (any([](const std::string& e) {
        return e.starts_with("node-options") || e.starts_with("onload-script") || e.starts_with("init-module");
      }))
    plan.warnings.push_back("This project's .npmrc makes Node load extra code first.");
  if (any([](const std::string& e) { return e.find("registry") != std::string::npos; }))
    plan.warnings.push_back("This project's .npmrc points npm at a different package source.");
  // The command and the script itself make two lines, so a third means that a hook was found.
  if (plan.lines.size() > 2) plan.warnings.push_back("The script has before/after hooks that also run.");
  std::string hashed = pkg_bytes;
  // The zero byte marks where one file ends: "ab" with "c" and "a" with "bc" would otherwise hash
  // alike.
  hashed.push_back('\0');
  hashed += npmrc;
  plan.hash = sha256_hex(hashed);
  return plan;
}

}  // namespace mv::preview
