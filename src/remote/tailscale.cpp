/*
 * Drives the tailscale command line tool to learn this computer's tailnet name and address and to
 * fetch its HTTPS certificate. Every call goes through run_cli, which finds the tool and turns its
 * outcome into text and a success flag; find_self and fetch_cert turn failures into messages for
 * the user. find_self returns only an address in the tailnet ranges, and fetch_cert takes only a
 * name under .ts.net. The optional candidates list replaces the places where the tool is looked
 * for.
 */
#include "remote/internal/tailscale.hpp"

#include <sys/stat.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/redact.hpp"
#include "base/text.hpp"
#include "base/unicode.hpp"

namespace mv::remote::tailscale {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

const std::string kNotInstalled =
    "Tailscale isn't installed on this computer. Install it from https://tailscale.com/download, sign in on "
    "this computer and on your phone, then turn Remote on again. Nothing is being served.";
const std::string kHttpsHint =
    "Enable HTTPS in the Tailscale admin console → DNS (https://login.tailscale.com/admin/dns: turn on "
    "MagicDNS, then HTTPS Certificates), then turn Remote on again.";

std::vector<std::string> cli_candidates() { return {"tailscale", "/usr/bin/tailscale", "/usr/local/bin/tailscale"}; }

// Nothing comes back only when no candidate could be found, which callers report as not installed.
// A tool that was found but failed gives an Output with success false and the reason in err.
std::optional<Output> run_cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                              const CancelToken& cancel, const std::vector<std::string>* candidates) {
  const std::vector<std::string> places = candidates ? *candidates : cli_candidates();
  for (const auto& place : places) {
    if (place.starts_with("/")) {
      std::error_code ec;
      if (!fs::exists(place, ec)) continue;
    }
    process::Command cmd;
    cmd.argv.push_back(place);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // What the tool writes for us (the phone's certificate and key) is the user's alone.
    cmd.umask = 077;
    process::RunLimits limits;
    limits.timeout = timeout;
    limits.cancel = cancel;
    limits.kill_group_on_exit = true;
    limits.max_output = 1u << 20;
    auto run = process::run(cmd, limits);
    if (!run) {
      // Only a missing program moves on to the next place; another start error ends the search, so
      // its message is not lost behind "not installed".
      if (run.code() == ErrorCode::not_found) continue;
      return Output{"", run.error(), false};
    }
    // A cancelled run is reported as "timed out" too, and whatever it printed is dropped.
    if (run->timed_out || run->cancelled) return Output{"", "timed out", false};
    return Output{unicode::lossy(run->out), unicode::lossy(run->err), run->status.success()};
  }
  return std::nullopt;
}

std::string explain_state(std::string_view state) {
  if (state.empty())
    return "Tailscale is not running. Open Tailscale, then turn Remote on again. Nothing is being served.";
  if (state == "NeedsLogin" || state == "NoState")
    return "Tailscale is installed but not signed in. Open Tailscale, sign in, then turn Remote on again. Nothing is "
           "being served.";
  if (state == "Stopped")
    return "Tailscale is installed but switched off. Turn it on (run tailscale up), then turn Remote on again. "
           "Nothing is being served.";
  if (state == "NeedsMachineAuth")
    return "This computer is waiting for approval in your Tailscale admin console. Approve it there, then turn "
           "Remote on again. Nothing is being served.";
  return "Tailscale is not connected yet (state: " + std::string(state) +
         "). Wait a moment or open Tailscale, then turn Remote on again. Nothing is being served.";
}

bool in_tailnet_range(const ip::address& a, bool unwrap_mapped) {
  if (a.is_v6() && unwrap_mapped && a.to_v6().is_v4_mapped())
    return in_tailnet_range(ip::make_address_v4(ip::v4_mapped, a.to_v6()), false);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 100 && (b[1] & 0xC0) == 0x40;
  }
  const auto b = a.to_v6().to_bytes();
  return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 && b[5] == 0xe0;
}

// Takes literal addresses only; a host name is not looked up.
static std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto v4 = ip::make_address_v4(std::string(text), ec);
  if (!ec) return ip::address(v4);
  auto v6 = ip::make_address_v6(std::string(text), ec);
  if (!ec) return ip::address(v6);
  return std::nullopt;
}

Result<ip::address> parse_ip_line(std::string_view line) {
  const std::string trimmed(unicode::trim(line));
  auto a = parse_address(trimmed);
  if (!a) return fail(ErrorCode::invalid, "\"" + trimmed + "\" is not an IP address.");
  if (!in_tailnet_range(*a, false))
    return fail(ErrorCode::invalid, a->to_string() +
                                        " is not a Tailscale address (100.64.0.0/10 or fd7a:115c:a1e0::/48), so "
                                        "Remote will not listen on it.");
  return *a;
}

// The name becomes both a command argument and a file name: a leading "-" could read as an option,
// and with no slash allowed the two files land directly in the folder.
static bool valid_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '.') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  // The tailnet's MagicDNS suffix: ".ts.net".
  return name.ends_with(".ts.net") && name.size() > 7;
}

Result<CertFiles> fetch_cert(const std::string& name, const fs::path& folder, const CancelToken& cancel,
                             const std::vector<std::string>* candidates) {
  if (!valid_name(name))
    return fail(ErrorCode::invalid, "Tailscale reported an unexpected name for this computer (\"" + name +
                                        "\"), so no certificate was requested.");
  std::error_code ec;
  if (auto made = files::make_dirs(folder); !made)
    return fail(ErrorCode::io, "Could not create " + folder.string() + ": " + made.error());
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  CertFiles files{folder / (name + ".crt"), folder / (name + ".key")};
  auto out = run_cli({"cert", "--cert-file", files.cert.string(), "--key-file", files.key.string(), name},
                     std::chrono::seconds(90), cancel, candidates);
  if (!out) return fail(ErrorCode::not_found, kNotInstalled);
  // Both files must be there besides a good exit. The umask given to the tool shapes only files it
  // creates, so the modes are set again for files left from an earlier fetch.
  if (out->success && fs::exists(files.cert, ec) && fs::exists(files.key, ec)) {
    ::chmod(files.key.c_str(), 0600);
    ::chmod(files.cert.c_str(), 0600);
    return files;
  }
  // Redacted while the text is still whole, before it is cut to its first line and then to 240.
  std::string detail = redact::error_text(unicode::trim(out->err));
  if (auto nl = detail.find('\n'); nl != std::string::npos) detail.resize(nl);
  if (!detail.empty() && detail.back() == '\r') detail.pop_back();
  // The cut comes before the operator hint is added, so the hint is never shortened.
  detail = unicode::truncate(detail, 240);
  // The tool says "access denied" when this user may not ask for certificates.
  if (text::icontains(detail, "access denied") || text::icontains(detail, "permission denied"))
    detail += " (run sudo tailscale set --operator=$USER once)";
  if (detail.empty())
    return fail(ErrorCode::refused,
                "Tailscale could not get an HTTPS certificate. " + kHttpsHint + " Nothing is being served.");
  return fail(ErrorCode::refused, "Tailscale could not get an HTTPS certificate: " + detail + ". " + kHttpsHint +
                                      " Nothing is being served.");
}

// ---- this computer ----------------------------------------------------------------------------

namespace {

const std::string kNotRunning =
    "Tailscale is not running. Open Tailscale, then turn Remote on again. Nothing is being served.";

std::string first_line(std::string_view s) {
  const auto nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

// What "status --json" says of this computer.
struct Status {
  std::string backend;
  std::optional<std::string> name;  // without the trailing dot
  std::vector<ip::address> addresses;
};

Result<Status> read_status(const CancelToken& cancel, const std::vector<std::string>* candidates) {
  auto run = run_cli({"status", "--json"}, std::chrono::seconds(10), cancel, candidates);
  if (!run) return fail(ErrorCode::not_found, kNotInstalled);
  // The exit status is not looked at: a JSON object on standard output is enough. After a timeout
  // the output is empty and err holds "timed out", so the branch below gives that as the reason.
  auto doc = json::parse_sorted(run->out);
  if (!doc || !doc->is_object()) {
    const std::string err(unicode::trim(run->err));
    if (err.empty()) return fail(ErrorCode::unavailable, kNotRunning);
    return fail(ErrorCode::unavailable, "Tailscale is not running (" + redact::error_text(err) +
                                            "). Open Tailscale, then turn Remote on again. Nothing is being served.");
  }
  Status st;
  if (auto b = doc->find("BackendState"); b != doc->end() && b->is_string()) st.backend = b->get<std::string>();
  if (auto self = doc->find("Self"); self != doc->end() && self->is_object()) {
    if (auto n = self->find("DNSName"); n != self->end() && n->is_string()) {
      // The name is stored without its root dot: "pc.example.ts.net." becomes "pc.example.ts.net",
      // which is the form valid_name accepts.
      std::string name = n->get<std::string>();
      while (!name.empty() && name.back() == '.') name.pop_back();
      st.name = name;
    }
    if (auto list = self->find("TailscaleIPs"); list != self->end() && list->is_array())
      for (const auto& e : *list) {
        // An entry that is not a string or does not parse is skipped without an error, as
        // find_self needs this list only as a fallback.
        if (!e.is_string()) continue;
        boost::system::error_code ec;
        auto a = ip::make_address(e.get<std::string>(), ec);
        if (!ec) st.addresses.push_back(a);
      }
  }
  return st;
}

}  // namespace

Result<SelfInfo> find_self(const CancelToken& cancel, const std::vector<std::string>* candidates) {
  auto status = read_status(cancel, candidates);
  if (!status) return std::move(status).take_error();
  // The state is checked before the name and address, so a signed-out or stopped tool gets its own
  // message rather than one about a missing name.
  if (status->backend != "Running") return fail(ErrorCode::unavailable, explain_state(status->backend));
  if (!status->name)
    return fail(ErrorCode::unavailable,
                "Tailscale did not report a name for this computer. Turn on MagicDNS in the Tailscale admin console → "
                "DNS, then turn Remote on again.");
  auto ip_run = run_cli({"ip", "-4"}, std::chrono::seconds(10), cancel, candidates);
  // Output that is not a tailnet address ends in an error; the list from the status is used only
  // if the command fails or prints nothing.
  if (ip_run && ip_run->success && !ip_run->out.empty()) {
    auto parsed = parse_ip_line(first_line(ip_run->out));
    if (!parsed) return std::move(parsed).take_error();
    return SelfInfo{*status->name, *parsed};
  }
  for (const auto& a : status->addresses)
    if (a.is_v4() && in_tailnet_range(a, false)) return SelfInfo{*status->name, a};
  return fail(ErrorCode::unavailable,
              "Tailscale has no address for this computer yet. Check that it is connected, then turn Remote on again.");
}

}  // namespace mv::remote::tailscale
