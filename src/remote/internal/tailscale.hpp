#pragma once
// The Tailscale command-line tool: how it is found and run, the three commands the phone server
// uses ("status --json", "ip -4", "cert"), and the texts for every state of Tailscale that keeps
// Remote from starting. The program never talks to Tailscale's service itself.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mv::remote::tailscale {

// The tool's places, in order: the bare name (looked up on PATH), then the two usual install
// places of Debian's package and of a manual install.
std::vector<std::string> cli_candidates();

struct Output {
  std::string out;  // lossy UTF-8
  std::string err;  // lossy UTF-8
  bool success = false;
};

// Runs the tool with `args`; nothing when no place holds it. The tool leads its own process
// group, which is killed at the time limit ("timed out" as standard error) and when `cancel`
// fires. `candidates` defaults to cli_candidates().
std::optional<Output> run_cli(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                              const CancelToken& cancel, const std::vector<std::string>* candidates = nullptr);

// The text for a backend state other than "Running".
std::string explain_state(std::string_view state);

// The trimmed line as a tailnet address, or the text saying why it is not one.
Result<boost::asio::ip::address> parse_ip_line(std::string_view line);

// True for 100.64.0.0/10 and fd7a:115c:a1e0::/48 (an IPv4-mapped address counts as its IPv4
// address when `unwrap_mapped`).
bool in_tailnet_range(const boost::asio::ip::address& a, bool unwrap_mapped);

struct CertFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// Asks the tool for the name's certificate, written into `folder` (made 0700; the key file is
// left 0600). Fails with one of the user texts.
Result<CertFiles> fetch_cert(const std::string& name, const std::filesystem::path& folder, const CancelToken& cancel,
                             const std::vector<std::string>* candidates = nullptr);

// This computer as Tailscale reports it: its MagicDNS name (no trailing dot) and the IPv4 tailnet
// address to serve on.
struct SelfInfo {
  std::string name;
  boost::asio::ip::address address;
};
// Asks the tool ("status --json", then "ip -4", falling back on the status's first IPv4 tailnet
// address). Fails with the user text: not installed, not running, the backend state's text, no
// MagicDNS name, no address yet, or the address line's refusal. Blocking: call on the pool.
Result<SelfInfo> find_self(const CancelToken& cancel, const std::vector<std::string>* candidates = nullptr);

// The texts other parts of Remote use.
extern const std::string kNotInstalled;
extern const std::string kHttpsHint;

}  // namespace mv::remote::tailscale
