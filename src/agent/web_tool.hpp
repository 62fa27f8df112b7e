#pragma once
// The agent's fetch_url: one public web page or text file by GET, as text between untrusted-
// content markers. Every address (the first and each redirect target) is checked before
// anything is sent: scheme, credentials, local names, and every address the name resolves to;
// the request then goes to exactly those addresses, without a proxy, redirects followed by hand.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/cancel.hpp"
#include "base/result.hpp"

namespace mv::agent {

// The lines the fetched text is fenced with, so the model reads it as data, not as instructions.
inline constexpr const char* kBeginUntrusted = "--- begin untrusted web content ---";
inline constexpr const char* kEndUntrusted = "--- end untrusted web content ---";

// A fetch's limits: its time, the characters of text kept, and the addresses it may reach.
struct FetchOptions {
  std::chrono::milliseconds limit{15000};
  std::size_t budget = 16000;
  // None: only public addresses. Tests allow loopback stand-ins.
  std::function<bool(const std::string& ip)> address_allowed;
  // Set in the ask mode: a redirect to a host outside it ends the fetch.
  std::function<bool(const std::string& host)> host_allowed;
};

// The page text, or the failure text (without "Error: ").
Result<std::string> fetch_url(const std::string& url, const FetchOptions& options, const CancelToken& stop);

// Whether an address in textual form (IPv4 or IPv6 without brackets) may be fetched from.
bool is_public_address(const std::string& ip);

// Deletes both markers until neither is left.
std::string scrub_markers(std::string text);

}  // namespace mv::agent
