// Crash reports and feedback: the reports the crash hook left in the data folder's "crashes",
// offered once at the next start; feedback saved under "reports" and handed to the mail program;
// the diagnostics text a report may carry. Every text shown or sent is cleaned of the home
// folder, the user name and anything that looks like a key or token first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/version.hpp"

namespace mv::app {
class AppState;
}

namespace mv::platform::feedback {

// The version a feedback report names.
inline const char* const kProgramVersion = mv::kVersion;
// The address feedback goes to: a build setting (-DMV_FEEDBACK_ADDRESS=...).
#ifndef MV_FEEDBACK_ADDRESS
#define MV_FEEDBACK_ADDRESS "feedback@morrowvane.app"
#endif
inline constexpr const char* kFeedbackAddress = MV_FEEDBACK_ADDRESS;
inline constexpr std::size_t kCrashesKept = 10;
inline constexpr std::size_t kMailBodyCap = 1800;

// The home folder (three spellings, at least 4 bytes) becomes "~", the user name (at least 3
// bytes) "<user>", then keys, tokens and named secret values "[REDACTED]".
std::string scrub_text(std::string_view text, std::optional<std::string_view> home,
                       std::optional<std::string_view> user);
// scrub_text with HOME and USER of the environment.
std::string user_names_scrub(std::string_view text);

// The seconds of a crash report's file name ("crash-<seconds>[-…].txt"); nothing for any other
// name.
std::optional<std::uint64_t> crash_file_time(const std::filesystem::path& name);

// {file, at, text} of the newest report newer than the setting "crash_seen", or null.
Result<json::Ordered> crash_pending(app::AppState& state);
Status crash_dismiss(app::AppState& state);

// Opens a "mailto:" address; failure is one sentence of why.
using OpenUrl = std::function<Status(const std::string&)>;
// Saves the report, opens the prepared mail; {"path": the saved report}.
Result<json::Ordered> feedback_mail(app::AppState& state, const OpenUrl& open, const std::string& subject,
                                    const std::string& message, const std::string& report, bool is_crash);
// The mail body for a message and a saved report's file name, cut to 1800 characters.
std::string mail_body(const std::string& message, const std::string& file_name, const std::string& report);
// Every byte but ASCII letters, digits and "-._~" as "%XX".
std::string mail_encode(std::string_view text);

// "localhost" for 127.0.0.1, localhost and [::1], else "remote host".
std::string host_word(std::string_view endpoint);
// The diagnostics text for the page the user was on.
Result<std::string> diagnostics(app::AppState& state, const std::optional<std::string>& page);

}  // namespace mv::platform::feedback
