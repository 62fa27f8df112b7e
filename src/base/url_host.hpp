#pragma once
// Web addresses read the way browsers read them: the scheme and host lower-cased, a host that
// ends in a number read as an IPv4 address in any of its number forms (0x7f.1, 2130706433,
// 0177.0.0.1), IPv6 hosts in brackets and in their shortest form, "\" taken as "/" in http(s)
// addresses, "." and ".." segments removed, relative addresses resolved against a base.
// International (non-ASCII) host names are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::url {

// An address as parse gives it: every part normalised (see above).
struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised: a domain, a dotted IPv4 address or "[v6]"
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default
  std::string path;                   // "/a/b" for hierarchical addresses; the opaque rest otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  bool special = false;  // http, https, ws, wss, ftp, file

  // The port, or the scheme's own (80, 443, 21; 0 for none); the address as text again.
  std::uint16_t port_or_default() const;
  std::string serialize() const;
};

// Parses an absolute address, or a relative one against `base`. The error is the reason.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The host parser of special addresses: percent-decoded, lower-cased, IPv4 number forms and IPv6.
Result<std::string> parse_host(std::string_view input);

// The IPv4 address of a host text in any number form, or nothing.
std::optional<std::uint32_t> parse_ipv4(std::string_view host);

}  // namespace mv::url

namespace mv {
// The lower-cased host of an absolute web address (IPv6 in brackets), or nothing.
std::optional<std::string> url_host_of(std::string_view address);
}  // namespace mv
