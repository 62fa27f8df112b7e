#pragma once
// Opening or updating a branch's pull request through gh, and the private temporary files that
// carry a pull request's body, a commit's message or a patch to a child program.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.hpp"
#include "base/result.hpp"
#include "ship/records.hpp"
#include "ship/remote.hpp"

namespace mv::ship {

// A new private file (O_EXCL, mode 0600) in the temporary folder ($TMPDIR, else /tmp), named
// `prefix` and random characters, holding `text` unchanged. It is removed when the returned
// object goes. Failure: "Could not write a temporary file: {error}".
Result<files::TempFile> write_temp_message(std::string_view text, std::string_view prefix = "morrowvane-ship-");

// Opens the plan's pull request (or updates the open one) and reads it back.
Result<PrInfo> open_or_update_pr(const Plan& plan, const GitPrograms& progs, const std::filesystem::path& folder);

}  // namespace mv::ship
