// The local runtime client against the HTTP stand-in: listing, details, the version probe, the
// failure sentences, and the host helpers.

#include "ollama/local_runtime.hpp"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app_state.hpp"
#include "support/fake_runtime_admin.hpp"
#include "support/standin.hpp"
#include "support/app_test.hpp"
#include "support/temp_home.hpp"

namespace mv::ollama {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = mv::testing;

class LocalRuntimeTest : public mv::testing::AppTest {
 protected:
  // Takes a JSON value, so a plain string converts. A failed ASSERT in here leaves only this
  // helper and not the calling test, which would then go on with the previous endpoint.
  void set_endpoint(const json::Value& v) { ASSERT_TRUE(state().settings_set("endpoint", v).ok()); }
};

TEST_F(LocalRuntimeTest, StoppedRuntimeGivesTheConnectSentenceInListAndStatus) {
  const std::string base = t::closed_address();
  // The slash at the end is added on purpose: the sentence and the reported endpoint below must
  // both show the address without it.
  set_endpoint(base + "/");
  const std::string expected = "Could not connect to Ollama at " + base + ". Is it running?";

  auto listed = list_tags(state());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), expected);

  // A stopped runtime is an ordinary answer for status, which returns a record with the sentence
  // in its error field, while list_tags fails with that same sentence.
  const OllamaStatus s = status(state());
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.version, std::nullopt);
  EXPECT_EQ(s.endpoint, base);
  EXPECT_EQ(s.error, expected);
  EXPECT_EQ(json::write(s.to_json()),
            R"({"connected":false,"version":null,"endpoint":")" + base + R"(","error":")" + expected + R"("})");
}

TEST_F(LocalRuntimeTest, UnusableEndpointIsReportedWithoutARequest) {
  // Host and port without a scheme. Listing, details and status must all give the same sentence
  // for it.
  set_endpoint("localhost:11434");
  auto listed = list_tags(state());
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error(), "Invalid Ollama endpoint \"localhost:11434\": it must start with http:// or https://");
  auto shown = show(state(), "x");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), listed.error());

  const OllamaStatus s = status(state());
  EXPECT_FALSE(s.connected);
  // The status falls back to the default address in its endpoint field when the setting cannot be
  // used, so the rejected text appears in the error alone.
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:11434");
  EXPECT_EQ(s.error, listed.error());
  EXPECT_EQ(remote_ollama_host(state()), std::nullopt);
}

TEST_F(LocalRuntimeTest, ListsTheInstalledModelsInTheRuntimesOrder) {
  // The names are deliberately out of alphabetical order, so sorting them anywhere on the way
  // would show. The first tag leaves out the optional arguments and gets the helper's defaults,
  // seen in the JSON below.
  t::Standin s(t::script({t::tags({t::tag("zeta:1b", 1300000000), t::tag("alpha:8b", 4700000000, "qwen2", "8.2B", "Q8_0")})}));
  set_endpoint(s.base_url());
  auto listed = list_tags(state());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(json::write((*listed)[0].to_json()),
            R"({"name":"zeta:1b","size":1300000000,"modified_at":"2024-05-01T10:00:00.000000+02:00",)"
            R"("family":"llama","parameter_size":"8B","quantization":"Q4_K_M"})");
  EXPECT_EQ((*listed)[1].name, "alpha:8b");
  EXPECT_EQ((*listed)[1].quantization, "Q8_0");
  const auto req = s.requests().at(0);
  EXPECT_EQ(req.at("method"), "GET");
  EXPECT_EQ(req.at("path"), "/api/tags");
}

TEST(LocalRuntimeTags, ReplyShapesAndElementRules) {
  struct Case {
    const char* reply;
    // Each model is written as name:size:family and a bar, with "-" for no family. Thus
    // "b:2:-|c:0:-|" means two models, b of size 2 and c of size 0.
    const char* expected;  // the names with their sizes and families
  };
  // A reply of the wrong shape gives an empty list, not an error. An element without a string name
  // is dropped and its neighbours stay: of the four in the sixth row, b and c remain. A size that
  // is a fraction or exponent form, negative or a string becomes 0, and a family that is not a
  // string becomes absent, but the model is kept.
  const Case cases[] = {
      {R"({"models":[]})", ""},
      {R"({})", ""},
      {R"([])", ""},
      {R"({"models":{"name":"a"}})", ""},
      {R"("text")", ""},
      {R"({"models":[{"size":3},{"name":"b","size":2},{"name":7},{"name":"c"}]})", "b:2:-|c:0:-|"},
      {R"({"models":[{"name":"f","size":1.5e9},{"name":"g","size":-1},{"name":"h","size":"5"}]})", "f:0:-|g:0:-|h:0:-|"},
      {R"({"models":[{"name":"d","details":{"family":5,"parameter_size":"12B"}}]})", "d:0:-|"},
      {R"({"models":[{"name":"e","details":{"family":"gemma"}}]})", "e:0:gemma|"},
  };
  for (const auto& c : cases) {
    auto reply = json::parse(c.reply);
    ASSERT_TRUE(reply.ok());
    std::string got;
    for (const auto& m : parse_tags(*reply)) {
      got += m.name + ":" + std::to_string(m.size) + ":" + m.family.value_or("-") + "|";
    }
    EXPECT_EQ(got, c.expected) << c.reply;
  }
  // With just a name given, size and modified_at still have plain values, 0 and the empty string,
  // while the three details are written as null.
  auto bare = json::parse(R"({"models":[{"name":"x"}]})");
  const auto m = parse_tags(*bare).at(0);
  EXPECT_EQ(json::write(m.to_json()),
            R"({"name":"x","size":0,"modified_at":"","family":null,"parameter_size":null,"quantization":null})");
}

TEST_F(LocalRuntimeTest, ListFailuresNameTheRuntime) {
  t::Standin s(t::script({t::route("GET", "/api/tags", t::text_reply("not json at all", 200))}));
  set_endpoint(s.base_url());
  auto listed = list_tags(state());
  ASSERT_FALSE(listed.ok());
  EXPECT_THAT(listed.error(), StartsWith("Unexpected reply from Ollama: "));

  s.set_script(t::script({t::route("GET", "/api/tags", t::json_reply(json::Ordered{{"error", "  disk full "}}, 500))}));
  listed = list_tags(state());
  ASSERT_FALSE(listed.ok());
  // The runtime's text is passed on untrimmed. The message "  disk full " keeps its own blanks
  // beside those of the sentence, which makes three before it and two after it.
  EXPECT_EQ(listed.error(), "Ollama:   disk full  (HTTP 500 Internal Server Error)");
}

TEST_F(LocalRuntimeTest, SilentRuntimeTimesOut) {
  json::Ordered hang = json::Ordered::object();
  // The route accepts the request and never replies, so the call can end only by the client's own
  // time limit.
  hang["hang"] = true;
  t::Standin s(t::script({t::route("GET", "/api/version", hang)}));
  set_endpoint(s.base_url());
  const OllamaStatus st = status(state());
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.error, "Ollama at " + s.base_url() + " did not respond in time.");
}

TEST_F(LocalRuntimeTest, StatusReadsTheVersionOrSaysWhyNot) {
  t::Standin s(t::script({t::version("0.5.7")}));
  set_endpoint(s.base_url());
  OllamaStatus st = status(state());
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.version, "0.5.7");
  EXPECT_EQ(st.error, std::nullopt);

  // A reply that is valid JSON but has no version string is a third outcome: not connected, and no
  // error text either. Callers cannot take a missing error to mean that the runtime is there.
  s.set_script(t::script({t::route("GET", "/api/version", t::json_reply(json::Ordered{{"version", 5}}))}));
  st = status(state());
  EXPECT_FALSE(st.connected);
  EXPECT_EQ(st.version, std::nullopt);
  EXPECT_EQ(st.error, std::nullopt);

  s.set_script(t::script({t::route("GET", "/api/version", t::text_reply("<html>", 200))}));
  st = status(state());
  EXPECT_FALSE(st.connected);
  // Here the sentence names the address, whereas list_tags says "Ollama" when its reply cannot be
  // read.
  EXPECT_THAT(st.error.value_or(""), StartsWith("Unexpected reply from " + s.base_url() + ": "));
}

TEST_F(LocalRuntimeTest, ShowSendsTheModelAndReadsTheDetails) {
  // Each field needs some sorting out. The licence is cut to its first line that is not blank,
  // with the spaces around it removed; the 3 among the capabilities is skipped; the context length
  // sits under a key that starts with the architecture's name.
  json::Ordered reply = json::parse(R"({
    "license": "\n  \n   Apache License  \nVersion 2.0",
    "capabilities": ["completion", 3, "tools"],
    "model_info": {"general.architecture": "llama", "llama.context_length": 131072}
  })").value();
  t::Standin s(t::script({t::show(reply)}));
  set_endpoint(s.base_url());
  auto d = show(state(), "llama3.1:8b");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(json::write(d->to_json()),
            R"({"name":"llama3.1:8b","capabilities":["completion","tools"],"context_length":131072,)"
            R"("license":"Apache License"})");
  const auto req = s.requests().at(0);
  EXPECT_EQ(req.at("method"), "POST");
  EXPECT_EQ(req.at("path"), "/api/show");
  // Compared as text, so the request must hold the model name and no further members.
  EXPECT_EQ(req.at("body"), R"({"model":"llama3.1:8b"})");
}

TEST(LocalRuntimeShow, ContextLengthAndLicenceRules) {
  struct Case {
    const char* reply;
    // Found under a model_info key that ends in ".context_length", dot included: "context_length"
    // alone does not count, while ".context_length" does. The value must be a non-negative
    // integer, so -5 and 2048.0 both give nothing. In the first row "a.context_length" sorts
    // before "b.context_length" and holds a string, so the 8192 is not used.
    std::optional<std::uint64_t> context;
    // Absent when the licence is not a string or has nothing but white space in it.
    std::optional<std::string> license;
  };
  const Case cases[] = {
      // The first matching key in byte order decides, even when it holds no number.
      {R"({"model_info":{"b.context_length":8192,"a.context_length":"long"}})", std::nullopt, std::nullopt},
      {R"({"model_info":{"b.context_length":8192,"a.other":1}})", 8192, std::nullopt},
      {R"({"model_info":{"context_length":4096}})", std::nullopt, std::nullopt},
      {R"({"model_info":{".context_length":4096}})", 4096, std::nullopt},
      {R"({"model_info":{"x.context_length":-5}})", std::nullopt, std::nullopt},
      {R"({"model_info":{"x.context_length":2048.0}})", std::nullopt, std::nullopt},
      {R"({"license":"   \n \t\n"})", std::nullopt, std::nullopt},
      {R"({"license":7})", std::nullopt, std::nullopt},
      {R"({"license":"MIT"})", std::nullopt, "MIT"},
  };
  for (const auto& c : cases) {
    const auto d = parse_show("m", json::parse(c.reply).value());
    EXPECT_EQ(d.context_length, c.context) << c.reply;
    EXPECT_EQ(d.license, c.license) << c.reply;
    EXPECT_EQ(d.name, "m");
  }
  // A single string in place of the array is not taken as a list of one.
  EXPECT_TRUE(parse_show("m", json::parse(R"({"capabilities":"tools"})").value()).capabilities.empty());
}

TEST_F(LocalRuntimeTest, ShowRefusalCarriesTheRuntimesMessage) {
  // The 404 has a JSON body, and only the text of its "error" member goes into the sentence,
  // followed by the status.
  t::Standin s(t::script({t::show(json::Ordered{{"error", "model 'nope' not found"}}, 404)}));
  set_endpoint(s.base_url());
  auto d = show(state(), "nope");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "Ollama: model 'nope' not found (HTTP 404 Not Found)");
}

TEST(LocalRuntimeErrors, ErrorTextFromStatusAndBody) {
  // Longer than the limit on purpose. The leading spaces are trimmed and 300 characters kept: the
  // 6 of "<html>" and 294 of the 400 x's, so the closing tag is lost.
  const std::string html = "  <html>" + std::string(400, 'x') + "</html>";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // The body's "error" string is preferred and other bodies are shown as they are. Blank bodies
  // and an empty "error" leave the status alone, and an "error" that is an object shows the whole
  // body. The last row proves that the limit counts characters and not bytes: é takes two bytes in
  // UTF-8, yet it and 299 a's are kept, 301 bytes in all, and "bcd" is cut.
  const Case cases[] = {
      {404, R"({"error":"model \"x\" not found"})", "Ollama: model \"x\" not found (HTTP 404 Not Found)"},
      {500, "", "Ollama returned HTTP 500 Internal Server Error"},
      {500, " \n\t ", "Ollama returned HTTP 500 Internal Server Error"},
      {502, html, "Ollama: <html>" + std::string(294, 'x') + " (HTTP 502 Bad Gateway)"},
      {400, R"({"error":""})", "Ollama returned HTTP 400 Bad Request"},
      {400, R"({"error":{"message":"m"}})", R"(Ollama: {"error":{"message":"m"}} (HTTP 400 Bad Request))"},
      {599, "busy", "Ollama: busy (HTTP 599 <unknown status code>)"},
      {503, "é" + std::string(299, 'a') + "bcd", "Ollama: é" + std::string(299, 'a') + " (HTTP 503 Service Unavailable)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST(LocalRuntimeErrors, RequestErrorTextByKind) {
  // Builds an error as the HTTP layer would report it, so that each kind can be tested without
  // causing it on a real connection.
  const auto failure = [](ErrorCode code, Fault fault, TimeoutKind timeout, std::string cause = "",
                           std::string text = "The request failed.") {
    ErrorDetail d;
    d.fault = fault;
    d.timeout = timeout;
    d.cause = std::move(cause);
    return fail(code, std::move(text), std::move(d));
  };
  const Error connect = failure(ErrorCode::unavailable, Fault::connect, TimeoutKind::none);
  const Error timeout = failure(ErrorCode::timed_out, Fault::none, TimeoutKind::total);
  // The text repeats the full address while the cause does not. The expected sentence is made from
  // the cause, so the address is not shown.
  const Error other =
      failure(ErrorCode::unavailable, Fault::none, TimeoutKind::none, "the server closed the connection without replying",
              "The request to http://h:1/api/tags failed: the server closed the connection without replying.");
  EXPECT_EQ(request_error_text(connect, "http://h:1"), "Could not connect to Ollama at http://h:1. Is it running?");
  EXPECT_EQ(request_error_text(timeout, "http://h:1"), "Ollama at http://h:1 did not respond in time.");
  EXPECT_EQ(request_error_text(other, "http://h:1"),
            "Ollama request failed: the server closed the connection without replying");
  // A connect time-out is a failure to connect; credentials in the endpoint never show.
  const Error slow_connect = failure(ErrorCode::timed_out, Fault::none, TimeoutKind::connect);
  EXPECT_EQ(request_error_text(slow_connect, "http://user:secret@h:1"),
            "Could not connect to Ollama at http://h:1. Is it running?");
  EXPECT_EQ(request_error_text(timeout, "http://user:secret@h:1"), "Ollama at http://h:1 did not respond in time.");
}

TEST(LocalRuntimeHosts, EndpointHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP://user:pw@LocalHost:11434/api", "localhost"},
      {"http://[::1]:11434", "::1"},
      {"192.168.1.20:11434", "192.168.1.20"},
      {"https://a@b@Example.COM/x?y#z", "example.com"},
      {"host?q=1", "host"},
      {"[fe80::1", "fe80::1"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(endpoint_host(in), out) << in;
}

TEST(LocalRuntimeHosts, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.255.3.9", true},
      {"http://localhost:11434", true},
      {"http://[::1]:11434/", true},
      {"ollama.localhost", true},
      {"http://x.localhost:1", true},
      {"127.1", false},
      {"0.0.0.0", false},
      {"localhost.", false},
      {"::ffff:127.0.0.1", false},
      {"127.00.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0.1.5", false},
      {"10.0.0.1", false},
      {"", false},
  };
  for (const auto& [in, loop] : cases) EXPECT_EQ(is_loopback_host(in), loop) << in;
}

TEST_F(LocalRuntimeTest, RemoteHostOnlyForAnotherMachine) {
  set_endpoint("http://127.0.0.1:11434");
  EXPECT_EQ(remote_ollama_host(state()), std::nullopt);
  // The blanks around the address, the slash at the end and the capitals are cleaned away before
  // the host is returned. The loopback address above gives nothing instead.
  set_endpoint(" http://GPU-Box.lan:11434/ ");
  EXPECT_EQ(remote_ollama_host(state()), "gpu-box.lan");
}

}  // namespace
}  // namespace mv::ollama
