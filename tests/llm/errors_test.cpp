// Provider failure sentences and credential redaction, including failures of the real HTTP
// client against loopback sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "llm/errors.hpp"

namespace mv::llm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ProviderErrorText, SentencesByStatus) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<std::string> retry_after;
    std::string model;
    std::string expected;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"Incorrect API key provided."}})", std::nullopt, "gpt-4o",
       "Acme rejected the API key (HTTP 401). Check it in Settings > Cloud providers. (Incorrect API key provided.)"},
      {402, "", std::nullopt, "m",
       "Acme says the account has insufficient balance or credits (HTTP 402). Top it up on the provider's billing "
       "page."},
      {403, R"({"error":"Forbidden"})", std::nullopt, "m",
       "Acme refused the request (HTTP 403): the key may lack access to this model or region. (Forbidden)"},
      {404, "", std::nullopt, "", "Acme could not find that endpoint (HTTP 404). Check the model name and base URL."},
      {404, R"({"message":"no such model"})", std::nullopt, "gpt-5",
       "Acme could not find the model \"gpt-5\" (HTTP 404). Check the model name and base URL. (no such model)"},
      // A quota word in any case wins over the retry-after value.
      {429, R"({"error":{"message":"You exceeded your current QUOTA"}})", "30", "m",
       "Acme says the quota or balance is used up (HTTP 429). (You exceeded your current QUOTA)"},
      {429, R"({"error":{"message":"Slow down","type":"billing_hard_limit"}})", std::nullopt, "m",
       "Acme says the quota or balance is used up (HTTP 429). (Slow down)"},
      {429, R"({"error":{"message":"Too many requests"}})", " 30 ", "m",
       "Acme rate limit reached (HTTP 429). Retry after 30 s. (Too many requests)"},
      {429, "", "+015", "m", "Acme rate limit reached (HTTP 429). Retry after 15 s."},
      {429, "", "Wed, 21 Oct 2015 07:28:00 GMT", "m", "Acme rate limit reached (HTTP 429)."},
      {429, "", "18446744073709551616", "m", "Acme rate limit reached (HTTP 429)."},
      {429, "", "1.5", "m", "Acme rate limit reached (HTTP 429)."},
      {429, "", std::nullopt, "m", "Acme rate limit reached (HTTP 429)."},
      {500, R"({"detail":"boom"})", std::nullopt, "m",
       "Acme had a server error (HTTP 500); try again shortly. ({\"detail\":\"boom\"})"},
      {418, "", std::nullopt, "m", "Acme: (HTTP 418)"},
      {400, "  bad request body \n", std::nullopt, "m", "Acme: bad request body (HTTP 400)"},
      // "error" is an object without a string "message": the top-level "message" is the detail.
      {400, R"({"error":{"code":7},"message":"top level"})", std::nullopt, "m", "Acme: top level (HTTP 400)"},
      {400, R"([{"error":{"message":"first of many"}},{"error":{"message":"second"}}])", std::nullopt, "m",
       "Acme: first of many (HTTP 400)"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> retry;
    if (c.retry_after) retry = *c.retry_after;
    EXPECT_EQ(provider_error_text("Acme", c.status, c.body, retry, c.model), c.expected)
        << c.status << " " << c.body;
  }
}

TEST(ProviderErrorText, DetailIsCutTo300Characters) {
  const std::string page = "\n  <html>" + std::string(400, 'x') + "</html>  ";
  const std::string text = provider_error_text("Acme", 503, page, std::nullopt, "m");
  const std::string detail = "<html>" + std::string(294, 'x');
  EXPECT_EQ(text, "Acme had a server error (HTTP 503); try again shortly. (" + detail + ")");

  // Characters, not bytes: 350 two-byte characters keep 300 of them.
  std::string wide;
  for (int i = 0; i < 350; ++i) wide += "\xc3\xa9";
  std::string expected_detail;
  for (int i = 0; i < 300; ++i) expected_detail += "\xc3\xa9";
  EXPECT_EQ(provider_error_text("Acme", 418, wide, std::nullopt, ""), "Acme: " + expected_detail + " (HTTP 418)");
}

TEST(ProviderErrorText, CredentialsInAnEchoedAddressAreRemoved) {
  const std::string body = R"({"error":{"message":"upstream https://bob:hunter2@proxy.example.com/v1 failed"}})";
  const std::string text = provider_error_text("Acme", 502, body, std::nullopt, "m");
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(text, Not(HasSubstr("bob")));
  EXPECT_THAT(text, HasSubstr("upstream https://proxy.example.com/v1 failed"));
}

TEST(ProviderErrorMessage, ErrorMessageOrTrimmedBody) {
  EXPECT_EQ(provider_error_message(R"({"error":{"message":"bad prompt"}})"), "bad prompt");
  EXPECT_EQ(provider_error_message(R"({"error":{"message":""}})"), "");
  EXPECT_EQ(provider_error_message(R"({"error":"flat"})"), R"({"error":"flat"})");
  EXPECT_EQ(provider_error_message("  plain text \n"), "plain text");
}

Error failure(ErrorCode code, Fault fault, std::string cause, TimeoutKind timeout = TimeoutKind::none) {
  ErrorDetail d;
  d.fault = fault;
  d.timeout = timeout;
  d.cause = std::move(cause);
  return fail(code, "The request failed.", std::move(d));
}

TEST(HttpErrorText, ConnectTimeoutAndOtherFailures) {
  using T = http::TimeoutKind;
  using F = http::Fault;
  constexpr ErrorCode kDown = ErrorCode::unavailable;
  constexpr ErrorCode kLate = ErrorCode::timed_out;
  const std::pair<Error, std::string> cases[] = {
      {failure(kDown, F::connect, "Connection refused (os error 111)"),
       "Could not connect to Acme (Connection refused (os error 111)). Check your internet connection and the base "
       "URL."},
      {failure(kLate, F::none, "no connection within 15 s", T::connect),
       "Could not connect to Acme (no connection within 15 s). Check your internet connection and the base URL."},
      {failure(kLate, F::none, "no reply within 300 s", T::head), "Acme did not respond in time."},
      {failure(kLate, F::none, "the request took longer than 120 s", T::total), "Acme did not respond in time."},
      {failure(kDown, F::none, "error sending request for url (https://api.example.com/v1/chat/completions)"),
       "Request to Acme failed: error sending request"},
      {failure(kDown, F::tls, "SSL certificate problem: unable to get local issuer certificate"),
       "Request to Acme failed: SSL certificate problem: unable to get local issuer certificate"},
      {failure(kDown, F::none, "proxy https://bob:hunter2@proxy.lan:3128 refused the tunnel"),
       "Request to Acme failed: proxy https://proxy.lan:3128 refused the tunnel"},
  };
  for (const auto& [f, expected] : cases) EXPECT_EQ(http_error_text("Acme", f), expected) << f.detail().cause;
  EXPECT_EQ(http_error_text("Acme", "error sending request for url (https://x/)"),
            "Request to Acme failed: error sending request");
  EXPECT_EQ(http_error_text("Acme", "connection reset"), "Request to Acme failed: connection reset");
}

// A loopback port on which nothing listens, and one that accepts connections but never answers.
class Loopback : public ::testing::Test {
 protected:
  static int bound_socket(sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return fd;
  }
  static std::uint16_t closed_port() {
    sockaddr_in addr;
    int fd = bound_socket(addr);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
};

TEST_F(Loopback, RealConnectFailureNamesTheCauseAndNoCredentials) {
  auto client = http::Client::create();
  ASSERT_TRUE(client.ok()) << client.error();
  http::Request req;
  req.url = "http://bob:hunter2@127.0.0.1:" + std::to_string(closed_port()) + "/v1/models";
  auto out = client->send(req);
  ASSERT_FALSE(out.ok());
  const std::string text = http_error_text("Acme", out.failure());
  EXPECT_THAT(text, StartsWith("Could not connect to Acme ("));
  EXPECT_THAT(text, HasSubstr("refused"));
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
}

TEST_F(Loopback, RealReplyHeadTimeOut) {
  sockaddr_in addr;
  int fd = bound_socket(addr);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // the kernel accepts; nobody ever answers
  auto client = http::Client::create();
  ASSERT_TRUE(client.ok());
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  req.head_timeout = http::Duration(200);
  auto out = client->send(req);
  ::close(fd);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(http_error_text("Acme", out.failure()), "Acme did not respond in time.");
}

}  // namespace
}  // namespace mv::llm
