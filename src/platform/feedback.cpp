/*
 * Offers stored crash reports, saves feedback and hands it to a mail program, and builds the
 * diagnostics text. A crash report's age is read from its file name and compared with a stored
 * "seen" time, which both dismissing and a successfully opened crash mail move to the present. The
 * crash text and the diagnostics pass through user_names_scrub as their last step, so additions to
 * either belong before that call. The mail path saves the full report first, because the link
 * carries only a shortened body.
 */
#include "platform/feedback.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/activity.hpp"
#include "app/app_state.hpp"
#include "app/hardware.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"
#include "ollama/local_runtime.hpp"
#include "platform/crash_hook.hpp"
#include "providers/commands.hpp"

namespace mv::platform::feedback {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSeenKey = "crash_seen";

// The first name wins; one that is unset, empty or not valid UTF-8 falls through to the second.
std::optional<std::string> env(const char* a, const char* b) {
  for (const char* name : {a, b}) {
    const char* v = std::getenv(name);
    if (v && *v && unicode::is_valid(v)) return std::string(v);
  }
  return std::nullopt;
}

std::uint64_t now_seconds() {
  const auto t = std::time(nullptr);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

// A missing, non-integer or negative setting counts as 0, so stored reports are offered again
// rather than hidden. Unsigned values are read apart because the upper half of their range does
// not fit int64.
std::uint64_t seen(app::AppState& state) {
  auto v = state.settings_get(kSeenKey);
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Status store_seen(app::AppState& state) { return state.settings_set(kSeenKey, json::Value(now_seconds())); }

// Width is in bytes, and longer text is kept whole: "warn" at 5 gains one space.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

}  // namespace

std::string scrub_text(std::string_view text, std::optional<std::string_view> home,
                       std::optional<std::string_view> user) {
  std::string out(text);
  // The home folder goes before the user name, which it usually contains: with user "ann",
  // replacing the name first would turn "/home/ann" into "/home/<user>", and the home would no
  // longer match. The minimum length keeps a home of "/" from turning each slash into "~".
  if (home && home->size() >= 4) {
    std::string given(*home), forward(*home), back(*home);
    std::replace(forward.begin(), forward.end(), '\\', '/');
    std::replace(back.begin(), back.end(), '/', '\\');
    for (const std::string& spelling : {given, forward, back}) out = text::replace_all(out, spelling, "~");
  }
  if (user && user->size() >= 3) out = text::replace_all(out, *user, "<user>");
  // Keys and tokens, and named values such as "password = …": people write those in feedback.
  return redact::secrets(out, {.named_values = true});
}

std::string user_names_scrub(std::string_view text) {
  const auto home = env("HOME", "USERPROFILE");
  const auto user = env("USER", "USERNAME");
  return scrub_text(text, home ? std::optional<std::string_view>(*home) : std::nullopt,
                    user ? std::optional<std::string_view>(*user) : std::nullopt);
}

// "crash-1700000000-2.txt" has the stem "crash-1700000000-2"; the part after "crash-" is cut at
// the next dash, giving 1700000000. One leading "+" is accepted.
std::optional<std::uint64_t> crash_file_time(const fs::path& name) {
  const std::string stem = name.stem().string();
  if (stem.rfind("crash-", 0) != 0) return std::nullopt;
  std::string_view rest = std::string_view(stem).substr(6);
  rest = rest.substr(0, rest.find('-'));
  if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d cannot wrap. With v at 1844674407370955161, a digit
    // of 5 reaches UINT64_MAX exactly and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// With a seen time of 1000 and reports at 900, 1000, 1200 and 1500, the one at 1500 is returned. A
// crashes folder that cannot be opened means null, not an error; a chosen report that cannot be
// read is an error.
Result<json::Ordered> crash_pending(app::AppState& state) {
  const std::uint64_t after = seen(state);
  std::error_code ec;
  fs::directory_iterator it(state.data_dir / "crashes", ec);
  if (ec) return json::Ordered();
  std::optional<fs::path> best;
  std::uint64_t best_at = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto at = crash_file_time(it->path().filename());
    if (!at || *at <= after) continue;
    if (!best || *at >= best_at) {
      best = it->path();
      best_at = *at;
    }
  }
  if (!best) return json::Ordered();
  auto read = files::read_regular_prefix(*best, 4 * 1024 * 1024);
  if (!read) return fail("Could not read the crash report: " + read.error());
  const std::string* text = &read->bytes;
  if (!unicode::is_valid(*text)) return fail("Could not read the crash report: stream did not contain valid UTF-8");
  // A report is text the hook wrote; zeros are what a crash of the disk or a sparse file leaves.
  if (text::mostly_nul(*text)) return fail("Could not read the crash report: it is mostly NUL bytes, not text.");
  json::Ordered r = json::Ordered::object();
  r["file"] = best->string();
  r["at"] = best_at;
  r["text"] = user_names_scrub(*text);
  return r;
}

// Stores the current time, not the shown report's, so older reports that were never shown are
// dismissed with it.
Status crash_dismiss(app::AppState& state) { return store_seen(state); }

// The report comes last, so it is the first thing lost to the cap. The cut notice is added after
// truncating and makes the result longer than kMailBodyCap.
std::string mail_body(const std::string& message, const std::string& file_name, const std::string& report) {
  std::string body = unicode::trim(message).empty() ? std::string("(no message)") : message;
  body += "\n\n(The full report is on my clipboard / attached as " + file_name + ".)\n\n" + report;
  if (unicode::count(body) > kMailBodyCap)
    body = unicode::truncate(body, kMailBodyCap) +
           "\n\u2026(cut: the full report is on your clipboard and saved as a file)";
  return body;
}

// Works byte by byte: "&" is 0x26 and becomes "%26", so it cannot end the body field of the link,
// and a two-byte "é" becomes "%C3%A9". The unsigned type keeps c >> 4 within 0 to 15.
std::string mail_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// If no mail program opens, the saved file stays and a crash report remains pending, since the
// seen time is stored only after the opener succeeds.
Result<json::Ordered> feedback_mail(app::AppState& state, const OpenUrl& open, const std::string& subject,
                                    const std::string& message, const std::string& report, bool is_crash) {
  const fs::path folder = state.data_dir / "reports";
  if (auto made = files::make_private_dirs(folder); !made)
    return fail("Could not create the reports folder: " + made.error());
  // A second report in the same second gets a name of its own.
  const std::string stem = "Morrowvane-report-" + std::to_string(now_seconds());
  char name[256];
  // Cleared so that an old error is not reported as this failure's cause; EIO stands in when none
  // is set.
  errno = 0;
  if (crash::write_exclusive(folder.c_str(), stem.c_str(), report.data(), report.size(), name, sizeof name) < 0)
    return fail("Could not save the report: " + os_error_text(errno ? errno : EIO));
  const fs::path file = folder / name;
  const std::string link = std::string("mailto:") + kFeedbackAddress + "?subject=" + mail_encode(subject) +
                           "&body=" + mail_encode(mail_body(message, file.filename().string(), report));
  if (Status s = open ? open(link) : fail("no opener"); !s)
    return fail("No mail app could be opened: " + s.error() + ". Use Copy report instead.");
  if (is_crash) (void)store_seen(state);
  return json::Ordered{{"path", file.string()}};
}

std::string host_word(std::string_view endpoint) {
  const auto slashes = endpoint.find("//");
  if (slashes == std::string_view::npos) return "remote host";
  std::string_view rest = endpoint.substr(slashes + 2);
  std::string_view host;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    host = close == std::string_view::npos ? rest : rest.substr(0, close + 1);
  } else {
    host = rest.substr(0, rest.find_first_of("/:"));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" ? "localhost" : "remote host";
}

// A failed model listing shows as 0 models, but a failed activity read fails the whole text. A
// default model containing "::" is shown only as "(cloud model)".
Result<std::string> diagnostics(app::AppState& state, const std::optional<std::string>& page) {
  const ollama::OllamaStatus status = ollama::status(state);
  const auto tags = ollama::list_tags(state);
  const std::size_t models = tags ? tags->size() : 0;
  const app::HardwareSnapshot hw = state.sampler->sample();
  std::string default_model = "(none)";
  if (auto v = state.settings_get("default_model"); v && v->is_string() && !v->get<std::string>().empty())
    default_model = v->get<std::string>().find("::") != std::string::npos ? "(cloud model)" : v->get<std::string>();
  std::size_t enabled = 0;
  for (const auto& p : providers::list_with_keys(state))
    if (p.config.enabled) ++enabled;
  const auto setup_done = state.settings_get("setup_done");
  const bool done = setup_done && setup_done->is_boolean() && setup_done->get<bool>();
  // Rounds to whole units of 2^30 bytes: 33500000000 bytes is about 31.2 and prints as 31.
  auto gib = [](std::uint64_t bytes) {
    return std::to_string(std::llround(static_cast<double>(bytes) / 1073741824.0));
  };

  std::string out = std::string("Morrowvane Vesk Edition ") + kProgramVersion + "\n";
  out += hw.os + " \u00b7 x86_64 \u00b7 " + hw.cpu_name + " \u00b7 " + gib(hw.ram_total) + " GB RAM \u00b7 " +
         gib(hw.disk_free) + " GB free\n";
  out += "Ollama " + status.version.value_or("not reachable") + " at " + host_word(status.endpoint) +
         " \u00b7 connected " + (status.connected ? "true" : "false") + " \u00b7 " + std::to_string(models) +
         " models \u00b7 default " + default_model + "\n";
  out += "Cloud providers enabled: " + std::to_string(enabled) + "\n";
  out += "Page: " + page.value_or("?") + " \u00b7 setup done " + (done ? "true" : "false") + "\n";
  out += "\nRecent activity:";
  auto is_boundary = [](const std::string& t, std::size_t i) {
    return i >= t.size() || (static_cast<unsigned char>(t[i]) & 0xC0) != 0x80;
  };
  auto entries = state.db.read([](app::Connection& db) { return app::activity_select(db, 30); });
  if (!entries) return std::move(entries).take_error();
  // The log reads oldest first; the report leads with what happened last.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    const auto& e = *it;
    std::string time = e.at;
    // In "YYYY-MM-DDTHH:MM:SS" the eight bytes from 11 are the time. A stamp that is shorter, or
    // whose cut would split a UTF-8 character, is printed whole.
    if (e.at.size() >= 19 && is_boundary(e.at, 11) && is_boundary(e.at, 19)) time = e.at.substr(11, 8);
    out += "\n  " + time + " " + pad(e.level, 5) + " " + pad(e.source, 10) + " " + e.text;
  }
  return user_names_scrub(out);
}

}  // namespace mv::platform::feedback
