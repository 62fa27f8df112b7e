#pragma once
// The sentences a user sees when a request to a cloud provider fails, and the cleaned form of
// git's and gh's error texts (the redaction itself is redact::secrets).
//
// Every sentence names the provider by its display name. None of them ever quotes credentials
// written into an address (`https://user:pass@host`): the user-information part of every address
// in them is removed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.hpp"

namespace mv::llm {

// The longest provider explanation quoted in a sentence, in characters.
inline constexpr std::size_t kMaxDetailChars = 300;

// A request that got no usable reply: a connection failure (a connect time-out included), a
// time-out, or any other transport fault. label is the provider's display name (or a service's
// name).
std::string http_error_text(std::string_view label, const Error& failure);

// The same for a failure known only by its description: the text is cut before " for url", so
// that the address a client names after those words is dropped.
std::string http_error_text(std::string_view label, std::string_view description);

// A reply past the limit of what the program reads of one (http::kMaxWholeBodyBytes): a model
// call's whole answer, a streamed reply's declared length or one of its lines. "Reading {name}'s
// reply failed: the reply is larger than 4194304 bytes"
std::string reply_too_large_text(std::string_view name);

// A reply whose status is outside 200-299. retry_after is the reply's "retry-after" header value
// when it had one; model is the model asked for (empty for a request not about one model).
std::string provider_error_text(std::string_view name, std::uint16_t status, std::string_view body,
                                std::optional<std::string_view> retry_after, std::string_view model);

// The provider's own message in an error reply ("error" -> "message" of a JSON body, an empty
// string included), else the body with white space trimmed.
std::string provider_error_message(std::string_view body);

// The cleaned form of an error text of git or gh: trimmed, its secrets redacted (redact::secrets), and
// a text over 2048 bytes cut to "…" and its last 2048 bytes (starting on a character boundary).
std::string redact_secrets(std::string_view text);

}  // namespace mv::llm
