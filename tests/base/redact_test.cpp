// The one redaction: each secret shape in the contexts it is printed in (JSON, shell output,
// addresses, environment dumps), and a corpus of ordinary text and code that must come back
// unchanged. The secrets are made at run time, so no source file of the project holds one.

#include "base/redact.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace mv::redact {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kCapitals = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::mt19937& rng() {
  static std::mt19937 r(20261227);
  return r;
}

std::string chars(std::string_view alphabet, std::size_t n) {
  std::string s;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[pick(rng())]);
  return s;
}

// A value that the program's environment holds under a secret name: set before main, so the
// redaction's one reading of the environment sees it.
const std::string& deploy_token() {
  static const std::string v = "dtk" + chars(kAlnum, 29);
  return v;
}
const bool kEnvironmentSet = [] {
  ::setenv("MV_REDACT_TEST_DEPLOY_TOKEN", deploy_token().c_str(), 1);
  ::setenv("MV_REDACT_TEST_KEY_FLAG", "true", 1);  // too short to be a secret
  ::setenv("MV_REDACT_TEST_KEYRING_DIR", "/run/user/1000/keyring", 1);  // a place, not a secret
  return true;
}();

std::string base64url(std::string_view json) {
  std::string b = text::base64_encode(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
  for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b.empty() && b.back() == '=') b.pop_back();
  return b;
}

std::string jwt() {
  return base64url(R"({"alg":"HS256","typ":"JWT"})") + "." +
         base64url(R"({"sub":")" + chars(kAlnum, 12) + R"(","iat":1766000000})") + "." + chars(kUrlSafe, 43);
}

std::string pem(std::string_view label, bool with_end = true) {
  std::string s = "-----BEGIN " + std::string(label) + "-----\n";
  for (int i = 0; i < 6; ++i) s += chars(kBase64, 64) + "\n";
  if (with_end) s += "-----END " + std::string(label) + "-----";
  return s;
}

struct Planted {
  std::string secret;  // what must be gone
  std::string text;    // the secret in its context
};

TEST(Redact, EverySecretShapeInContextIsReplaced) {
  ASSERT_TRUE(kEnvironmentSet);
  const std::string openai = "sk-" + chars(kAlnum, 48);
  const std::string project = "sk-proj-" + chars(kUrlSafe, 156);
  const std::string service = "sk-svcacct-" + chars(kUrlSafe, 120);
  const std::string anthropic = "sk-ant-api03-" + chars(kUrlSafe, 93) + "AA";
  const std::string deepseek = "sk-" + chars(kHex, 32);
  const std::string ghp = "ghp_" + chars(kAlnum, 36), gho = "gho_" + chars(kAlnum, 36), ghu = "ghu_" + chars(kAlnum, 36);
  const std::string ghs = "ghs_" + chars(kAlnum, 36), ghr = "ghr_" + chars(kAlnum, 36);
  const std::string pat = "github_pat_" + chars(kAlnum, 22) + "_" + chars(kAlnum, 59);
  const std::string akia = "AKIA" + chars(kCapitals, 16), asia = "ASIA" + chars(kCapitals, 16);
  const std::string aws1 = chars(kBase64, 40), aws2 = chars(kBase64, 40), aws3 = chars(kBase64, 40);
  const std::string slack_b = "xoxb-" + chars("0123456789", 12) + "-" + chars("0123456789", 13) + "-" + chars(kAlnum, 24);
  const std::string slack_p = "xoxp-" + chars("0123456789", 12) + "-" + chars("0123456789", 12) + "-" +
                              chars("0123456789", 13) + "-" + chars(kHex, 32);
  const std::string slack_a = "xoxa-2-" + chars(kAlnum, 40), slack_r = "xoxr-" + chars(kAlnum, 8) + "9" + chars(kAlnum, 30);
  const std::string slack_s = "xoxs-" + chars("0123456789", 10) + "-" + chars(kAlnum, 30);
  const std::string google1 = "AIza" + chars(kUrlSafe, 35), google2 = "AIza" + chars(kUrlSafe, 35);
  const std::string jwt1 = jwt(), jwt2 = jwt(), jwt3 = jwt();
  const std::string basic = text::base64_encode(reinterpret_cast<const std::uint8_t*>("deploy:hunter2hunter2"), 21);
  const std::string opaque = chars(kAlnum, 12) + "." + chars(kUrlSafe, 30);
  const std::string loose_bearer = chars(kHex, 40);
  const std::string db_pass = "pa55-" + chars(kAlnum, 10), user_pass = chars(kAlnum, 14), redis_pass = chars(kAlnum, 20);
  const std::string stored = "cust-" + chars(kAlnum, 30);
  const std::string run_secret = "rs_" + chars(kAlnum, 24);
  const std::string given = "k-" + chars(kAlnum, 20);
  const std::string gh_header = "ghp_" + chars(kAlnum, 36);
  const std::string pem_rsa = pem("RSA PRIVATE KEY"), pem_ssh = pem("OPENSSH PRIVATE KEY"), pem_pk = pem("PRIVATE KEY");
  const std::string pem_cut = pem("EC PRIVATE KEY", false), pem_enc = pem("ENCRYPTED PRIVATE KEY");
  remember(stored);
  const std::map<std::string, std::string> run_env = {{"STRIPE_SECRET", run_secret}, {"DEBUG", "1"}, {"API_KEY_ENABLED", "true"}};

  std::string escaped_pem = pem_pk;
  escaped_pem = text::replace_all(escaped_pem, "\n", "\\n");

  const std::vector<Planted> planted = {
      {openai, "$ export OPENAI_API_KEY=" + openai + "\n$ python train.py\n"},
      {project, R"({"provider":"openai","api_key":")" + project + R"(","model":"gpt-4o"})"},
      {service, "config: key=" + service + "; retries=3"},
      {anthropic, "curl https://api.anthropic.com/v1/messages -H 'x-api-key: " + anthropic + "'"},
      {deepseek, "2026-12-27T08:00:01Z INFO using key " + deepseek + " for deepseek-chat"},
      {ghp, "GITHUB_TOKEN=" + ghp},
      {gho, R"({"access_token":")" + gho + R"(","token_type":"bearer","scope":"repo"})"},
      {ghu, "remote: Invalid username or token " + ghu + "."},
      {ghs, "git clone https://x-access-token:" + ghs + "@github.com/acme/app.git"},
      {ghr, "refresh_token=" + ghr + "&expires_in=15897600"},
      {pat, "  Token: " + pat + "\n  Scopes: repo, workflow"},
      {akia, "      access_key     ****************  shared-credentials-file\n aws_access_key_id = " + akia + "\n"},
      {asia, R"({"Credentials": {"AccessKeyId": ")" + asia + R"(", "Expiration": "2026-12-27T09:00:00Z"}})"},
      {aws1, "[default]\naws_access_key_id = " + akia + "\naws_secret_access_key = " + aws1 + "\n"},
      {aws2, R"({"AccessKeyId": ")" + asia + R"(", "SecretAccessKey": ")" + aws2 + R"(", "SessionToken": "x"})"},
      {aws3, "AWS_REGION=eu-west-1\nAWS_SECRET_ACCESS_KEY=" + aws3 + "\nHOME=/home/me\n"},
      {slack_b, "SLACK_BOT=" + slack_b},
      {slack_p, R"({"ok":true,"access_token":")" + slack_p + R"("})"},
      {slack_a, "token " + slack_a + " revoked"},
      {slack_r, "xoxr: " + slack_r},
      {slack_s, "(" + slack_s + ")"},
      {google1, "GET https://maps.googleapis.com/maps/api/geocode/json?address=x&key=" + google1 + " 200"},
      {google2, R"({"apiKey": ")" + google2 + R"(", "authDomain": "demo.firebaseapp.com"})"},
      {jwt1, "> Authorization: Bearer " + jwt1 + "\n> Accept: */*\n"},
      {jwt2, R"({"id_token":")" + jwt2 + R"("})"},
      {jwt3, "Set-Cookie: session=" + jwt3 + "; Path=/; HttpOnly"},
      {basic, "curl -v -H \"Authorization: Basic " + basic + "\" https://registry.example.com/v2/"},
      {opaque, R"({"headers": {"authorization": "Bearer )" + opaque + R"("}})"},
      {loose_bearer, "retrying with bearer " + loose_bearer + " after 401"},
      {gh_header, "Authorization: token " + gh_header},
      {pem_rsa, "$ cat ~/.ssh/id_rsa\n" + pem_rsa + "\n$ "},
      {pem_ssh, pem_ssh + "\n"},
      {escaped_pem, R"({"private_key": ")" + escaped_pem + R"(\n", "client_email": "x@y.iam"})"},
      {pem_cut, "key material:\n" + pem_cut},
      {pem_enc, "echo '" + pem_enc + "' > key.pem"},
      {db_pass, "DATABASE_URL=postgres://app:" + db_pass + "@db.internal:5432/app"},
      {user_pass, "Looking in indexes: https://deploy:" + user_pass + "@pypi.example.com/simple"},
      {redis_pass, "connecting to redis://:" + redis_pass + "@cache:6379/0"},
      {deploy_token(), "$ printenv | grep DEPLOY\nMV_REDACT_TEST_DEPLOY_TOKEN=" + deploy_token() + "\n"},
      {deploy_token(), "the deploy used " + deploy_token() + " today"},
      {stored, "error: key " + stored + " was refused"},
      {run_secret, "STRIPE_SECRET=" + run_secret},
      {run_secret, R"({"secret": ")" + run_secret + R"("})"},
  };
  ASSERT_GE(planted.size(), 40u);
  const std::vector<std::string> run_values = environment_values(run_env);
  ASSERT_EQ(run_values, std::vector<std::string>{run_secret});
  for (const auto& p : planted) {
    const std::string out = secrets(p.text, {.values = run_values});
    EXPECT_EQ(out.find(p.secret), std::string::npos) << p.text << "\n->\n" << out;
    // Nothing of a long secret is left either: no 12 characters of it in a row.
    for (std::size_t i = 0; i + 12 <= p.secret.size(); i += 6)
      EXPECT_EQ(out.find(p.secret.substr(i, 12)), std::string::npos) << p.text << "\n->\n" << out;
  }
  EXPECT_EQ(secrets("use " + given, {.values = std::vector<std::string>{given}}), "use [REDACTED]");
  EXPECT_EQ(error_text("bad key " + given, given), "bad key [redacted]");
}

TEST(Redact, WhatStaysAndHowItIsReplaced) {
  const std::string ghp = "ghp_" + chars(kAlnum, 36);
  const std::string google = "AIza" + chars(kUrlSafe, 35);
  const std::string token = chars(kAlnum, 20);
  struct Case {
    std::string in, want;
  } cases[] = {
      // Words that only hold the letters stay whole.
      {"desk-organizer-component-v2", "desk-organizer-component-v2"},
      {"/home/me/desk-organizer-component-v2/src/app.ts", "/home/me/desk-organizer-component-v2/src/app.ts"},
      {"the bearer of bad news", "the bearer of bad news"},
      {"a forbearer of kings", "a forbearer of kings"},
      {"bearer tokens are short", "bearer tokens are short"},
      {"Bearer instruments, bearer bonds and cheques", "Bearer instruments, bearer bonds and cheques"},
      {"basic usage: token passing", "basic usage: token passing"},
      // Keys: 15 characters stay, 16 go; any letter case; at a word start only.
      {"sk-abcdefghijklmno", "sk-abcdefghijklmno"},
      {"sk-abcdefghijklmnop", "[REDACTED]"},
      {"key=SK-ABCDEFGHIJKLMNOP_-12 rest", "key=[REDACTED] rest"},
      {"\"sk-proj-abcdefghijklmnop\"", "\"[REDACTED]\""},
      {"mask-abcdefghijklmnopqrs", "mask-abcdefghijklmnopqrs"},
      {"x_sk-abcdefghijklmnopqrs", "x_sk-abcdefghijklmnopqrs"},
      {"two sk-aaaaaaaaaaaaaaaa sk-bbbbbbbbbbbbbbbb", "two [REDACTED] [REDACTED]"},
      // The header name and its scheme stay; only the value goes.
      {"Authorization: BEARER abc.def_12", "Authorization: BEARER [REDACTED]"},
      {"authorization:bearer tok1", "authorization:bearer [REDACTED]"},
      {"as \"Authorization: Bearer T\"", "as \"Authorization: Bearer T\""},
      {"-H 'Authorization: Bearer YOUR_API_KEY'", "-H 'Authorization: Bearer YOUR_API_KEY'"},
      {"Authorization: Basic QUJDREVGR0g=", "Authorization: Basic [REDACTED]"},
      {"Authorization: Basic dXNlcjpwYXNz\r\nHost: x", "Authorization: Basic [REDACTED]\r\nHost: x"},
      {"-H 'Authorization: token " + token + "'", "-H 'Authorization: token [REDACTED]'"},
      {"BeArEr abcdefgh1", "BeArEr [REDACTED]"},
      {"bearer\tabc123 then", "bearer\t[REDACTED] then"},
      {"bearer abc12", "bearer abc12"},  // too short to tell from a word
      {"using bearer " + token + ".", "using bearer [REDACTED]."},
      // GitHub tokens: their real length, as written.
      {"push with " + ghp + " now", "push with [REDACTED] now"},
      {"gho_x ghu_x ghs_x ghr_x ghs_1", "gho_x ghu_x ghs_x ghr_x ghs_1"},
      {"GHP_" + ghp.substr(4) + " x" + ghp, "GHP_" + ghp.substr(4) + " x" + ghp},
      {ghp + "_more", ghp + "_more"},
      {"github_pat_11ABC_def", "github_pat_11ABC_def"},
      // Google keys are exactly 39 characters.
      {"k=" + google, "k=[REDACTED]"},
      {"k=" + google + "x", "k=" + google + "x"},
      // AWS key ids are exactly 20.
      {"AKIAIOSFODNN7EXAMPL", "AKIAIOSFODNN7EXAMPL"},
      {"id AKIAIOSFODNN7EXAMPLE.", "id [REDACTED]."},
      // Credentials of addresses.
      {"fatal: https://alice:pa55@github.com/acme.git", "fatal: https://github.com/acme.git"},
      {"see https://example.com/@alice and mail alice@example.com", "see https://example.com/@alice and mail alice@example.com"},
      // A PEM block that is not a private key stays.
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"},
      {"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\nafter", "[REDACTED]\nafter"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets(c.in), c.want) << c.in;
}

// A value assigned to a secret name, as config files, environment files and command lines write
// it: the name, the separator and the quotes stay. Placeholders, references, paths and code stay
// whole.
TEST(Redact, ValuesOfSecretNamesInConfigFiles) {
  const std::string v = chars(kAlnum, 18);
  const std::string docker = text::base64_encode(reinterpret_cast<const std::uint8_t*>("bot:s3cr3t-pass"), 15);
  struct Case {
    std::string in, want;
  } cases[] = {
      // .env files and shell lines.
      {"DB_PASSWORD=" + v, "DB_PASSWORD=[REDACTED]"},
      {"export GITLAB_TOKEN=\"" + v + "\"\nexport PATH=/usr/bin", "export GITLAB_TOKEN=\"[REDACTED]\"\nexport PATH=/usr/bin"},
      {"  export AUTH='" + v + "' # set by ci", "  export AUTH='[REDACTED]' # set by ci"},
      {"docker run -e POSTGRES_PASSWORD=" + v + " postgres:16", "docker run -e POSTGRES_PASSWORD=[REDACTED] postgres:16"},
      // YAML and headers.
      {"database:\n  password: " + v + "\n  host: db\n", "database:\n  password: [REDACTED]\n  host: db\n"},
      {"  client_secret: \"" + v + "\"  # from the console", "  client_secret: \"[REDACTED]\"  # from the console"},
      {"  - API_KEY: " + v, "  - API_KEY: [REDACTED]"},
      {"X-Auth-Token: " + v + "\r\nAccept: */*", "X-Auth-Token: [REDACTED]\r\nAccept: */*"},
      // INI and TOML.
      {"[db]\npassword = " + v + "\nuser = app\n", "[db]\npassword = [REDACTED]\nuser = app\n"},
      {"api_key = \"" + v + "\"", "api_key = \"[REDACTED]\""},
      {"[credential]\n\thelper = store\n\tsecret = " + v, "[credential]\n\thelper = store\n\tsecret = [REDACTED]"},
      // JSON, docker's config among them.
      {R"({"user":"app","password":")" + v + R"(","port":5432})", R"({"user":"app","password":"[REDACTED]","port":5432})"},
      {R"({"auths":{"registry.example.com":{"auth":")" + docker + R"("}}})", R"({"auths":{"registry.example.com":{"auth":"[REDACTED]"}}})"},
      {R"({ "accessKey" : ")" + v + R"(", "privateKey": ")" + v + R"(" })", R"({ "accessKey" : "[REDACTED]", "privateKey": "[REDACTED]" })"},
      // .netrc, .npmrc, connection strings and query parameters.
      {"machine api.example.com login deploy password " + v, "machine api.example.com login deploy password [REDACTED]"},
      {"machine example.com\n  login me\n  password " + v + "\n", "machine example.com\n  login me\n  password [REDACTED]\n"},
      {"//registry.example.com/:_authToken=" + v, "//registry.example.com/:_authToken=[REDACTED]"},
      {"Host=db;Username=app;Pwd=" + v + ";Database=shop", "Host=db;Username=app;Pwd=[REDACTED];Database=shop"},
      {"GET /api?user=me&access_token=" + v + "&page=2", "GET /api?user=me&access_token=[REDACTED]&page=2"},
      // What stays: placeholders, references, paths, code and names about secrets.
      {"DB_PASSWORD=", "DB_PASSWORD="},
      {"DB_PASSWORD=changeme", "DB_PASSWORD=changeme"},
      {"API_KEY=YOUR_API_KEY", "API_KEY=YOUR_API_KEY"},
      {"TOKEN=${GITHUB_TOKEN}", "TOKEN=${GITHUB_TOKEN}"},
      {"TOKEN=$(cat /run/token)", "TOKEN=$(cat /run/token)"},
      {"password: <your password>", "password: <your password>"},
      {"SECRET=xxxxxxxxxxxx", "SECRET=xxxxxxxxxxxx"},
      {"PASSWORD=abc12", "PASSWORD=abc12"},
      {"PRIVATE_KEY=/etc/keys/app.pem", "PRIVATE_KEY=/etc/keys/app.pem"},
      {"PWD=/home/me/src", "PWD=/home/me/src"},
      {"password_file: /run/secrets/db", "password_file: /run/secrets/db"},
      {"secretName: tls-cert-prod", "secretName: tls-cert-prod"},
      {"password: [REDACTED]", "password: [REDACTED]"},
      {"    token = next_token(stream)", "    token = next_token(stream)"},
      {"    password = self.password", "    password = self.password"},
      {"    password: str", "    password: str"},
      {"    secret = os.urandom(16)", "    secret = os.urandom(16)"},
      {"    auth: AuthHandler", "    auth: AuthHandler"},
      {"max_tokens: 100000", "max_tokens: 100000"},
      {"tokenizer: sentencepiece", "tokenizer: sentencepiece"},
      {R"({"token_type": "bearer", "expires_in": 3599})", R"({"token_type": "bearer", "expires_in": 3599})"},
      {R"({"secret": "The value you chose is wrong"})", R"({"secret": "The value you chose is wrong"})"},
      {"author: Jane Doe", "author: Jane Doe"},
      {"auth_url = https://auth.example.com/login", "auth_url = https://auth.example.com/login"},
      {"the password is incorrect, try again", "the password is incorrect, try again"},
      {"Enter your password below", "Enter your password below"},
      {"f(host, password=password)", "f(host, password=password)"},
  };
  for (const auto& c : cases) EXPECT_EQ(secrets(c.in), c.want) << c.in;
}

// How secrets are written in what tools print: headers of any scheme and vendor, names that end
// in a secret's word, assignments after grep's, a diff's or a log's prefix, passwords on command
// lines, encoded values, and the bare tokens whose prefix and length make them certain. Each is
// planted as the tool prints it; every one must be gone, and what stands around it stays.
TEST(Redact, HowSecretsAreWrittenInOutput) {
  const auto b64 = [](std::string_view s) {
    return text::base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string okta = "00" + chars(kUrlSafe, 40), elastic = b64(chars(kAlnum, 20) + ":" + chars(kAlnum, 22));
  const std::string splunk =
      chars(kHex, 8) + "-" + chars(kHex, 4) + "-" + chars(kHex, 4) + "-" + chars(kHex, 4) + "-" + chars(kHex, 12);
  const std::string bare = chars(kHex, 40), rails = chars(kAlnum, 24);
  const std::string cf = chars(kHex, 37), dd_api = chars(kHex, 32), dd_app = chars(kHex, 40), x_api = chars(kAlnum, 32);
  const std::string app_key = "base64:" + b64(chars(kAlnum, 32)), license = chars(kAlnum, 8) + "-" + chars(kAlnum, 8);
  const std::string smtp = chars(kAlnum, 15) + "7", creds = "svc:" + chars(kAlnum, 18), psk = chars(kAlnum, 20);
  const std::string logfmt = chars(kAlnum, 14), grep1 = chars(kAlnum, 30), grep2 = chars(kAlnum, 19) + "4";
  const std::string diff1 = chars(kAlnum, 18), diff2 = chars(kAlnum, 21) + "2", log1 = chars(kAlnum, 16),
                    log2 = chars(kAlnum, 24);
  const std::string syslog = chars(kAlnum, 20), curl_pass = chars(kAlnum, 14), mysql = chars(kAlnum, 12);
  const std::string option1 = chars(kAlnum, 16), option2 = chars(kAlnum, 20), sshpass = chars(kAlnum, 12);
  const std::string encoded_bearer = chars(kAlnum, 32),
                    encoded_pem = text::replace_all(pem("PRIVATE KEY"), "\n", "%0A");
  const std::string form_pem = text::replace_all(text::replace_all(pem("RSA PRIVATE KEY"), " ", "+"), "\n", "%0A");
  const std::string key_data = b64(pem("RSA PRIVATE KEY")), kube_token = chars(kAlnum, 6) + "." + chars(kAlnum, 16);
  const std::string docker_env = chars(kAlnum, 18), tf_state = chars(kAlnum, 20), tf_output = chars(kAlnum, 24);
  const std::string mailgun = chars(kHex, 32) + "-" + chars(kHex, 8) + "-" + chars(kHex, 8);
  const std::string hf = "hf_" + chars("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789", 30) + "7Ab2";
  const std::string dapi = "dapi" + chars(kHex, 32), dapi2 = "dapi" + chars(kHex, 32) + "-2";
  const std::string datadog = "curl -X GET https://api.datadoghq.com/api/v1/validate -H 'DD-API-KEY: " + dd_api +
                              "' -H 'DD-APPLICATION-KEY: " + dd_app + "'\n";
  const std::vector<Planted> planted = {
      // Headers: any scheme after Authorization, or none; vendors' key headers.
      {okta, "curl -s -H 'Authorization: SSWS " + okta + "' https://acme.okta.com/api/v1/users\n"},
      {elastic, "> GET /_cluster/health HTTP/1.1\n> Authorization: ApiKey " + elastic + "\n> Accept: */*\n"},
      {splunk, R"({"headers": {"Authorization": "Splunk )" + splunk + R"("}, "sourcetype": "_json"})"},
      {rails, "Authorization: Token token=" + rails + ", email=me@example.com\n"},
      {bare, "  Authorization: " + bare + "\n  Content-Type: application/json\n"},
      {cf,
       "curl -X GET \"https://api.cloudflare.com/client/v4/zones\" -H \"X-Auth-Email: me@example.com\" -H "
       "\"X-Auth-Key: " +
           cf + "\"\n"},
      {dd_api, datadog},
      {dd_app, datadog},
      {x_api, "> POST /v1/send HTTP/2\n> X-Api-Key: " + x_api + "\n> content-length: 12\n"},
      // Names ending in KEY, PASS, CREDS, PSK; logfmt pairs.
      {app_key, "APP_NAME=shop\nAPP_ENV=production\nAPP_KEY=" + app_key + "\nAPP_DEBUG=false\n"},
      {license, "export NEW_RELIC_LICENSE_KEY=" + license + "\n"},
      {smtp, "mail:\n  smtp_host: smtp.example.com\n  smtp_pass: " + smtp + "\n"},
      {creds, "REGISTRY_CREDS=" + creds + "\n"},
      {psk, "network={\n\tssid=\"home\"\n\tpsk=\"" + psk + "\"\n}\n"},
      {logfmt, "time=2026-12-27T08:00:01Z level=info msg=\"db connect\" user=app password=" + logfmt + " host=db\n"},
      // Assignments after grep's path and line, a diff's sign, a log line's stamp.
      {grep1, "$ grep -rn SECRET .\n./config/.env:12:SESSION_SECRET=" + grep1 +
                  "\n./README.md:40:Set SESSION_SECRET first.\n"},
      {grep2, "deploy/values.yaml:7:  password: " + grep2 + "\n"},
      {diff1, "@@ -1,3 +1,4 @@\n DB_HOST=db\n-DB_PASSWORD=\n+DB_PASSWORD=" + diff1 + "\n DB_USER=app\n"},
      {diff2, "+database:\n+  password: " + diff2 + "\n"},
      {log1, "2026-12-27T08:00:01.123Z DEBUG [config] db_password=" + log1 + "\n"},
      {log2, "[2026-12-27 08:00:01,512] INFO app.settings: API_TOKEN: " + log2 + "\n"},
      {syslog, "Dec 27 08:00:01 web1 app[4242]: secret_token=" + syslog + "\n"},
      // Credentials on command lines.
      {curl_pass, "+ curl -fsS -u deploy:" + curl_pass + " https://registry.example.com/v2/_catalog\n"},
      {mysql, "$ mysql -h db.internal -u root -p" + mysql + " shop < dump.sql\n"},
      {mysql, "@@ -3 +3 @@\n-mysql -u root -p" + mysql + " shop\n+mysql -u root -p\"$DB_PASS\" shop\n"},
      {curl_pass, "+curl -u deploy:" + curl_pass + " https://example.com/\n"},
      {option1, "Running: deploy-tool push --region eu --password=" + option1 + " --yes\n"},
      {option2, "+ docker login --username ci --password " + option2 + " registry.example.com\n"},
      {sshpass, "sshpass -p '" + sshpass + "' ssh deploy@10.0.0.5 uptime\n"},
      // Encodings: escaped for an address or a form, base64 in kubeconfig, docker's and
      // terraform's JSON.
      {encoded_bearer,
       "GET /socket?headers=%7B%22Authorization%22%3A%22Bearer%20" + encoded_bearer + "%22%7D HTTP/1.1\n"},
      {encoded_pem, "POST /import body=key%3D" + encoded_pem + "%0A&name=prod\n"},
      {form_pem, "key=" + form_pem + "&next=1\n"},
      {key_data, "users:\n- name: admin\n  user:\n    client-key-data: " + key_data + "\n"},
      {key_data, R"({"apiVersion":"v1","kind":"Secret","data":{"tls.key":")" + key_data + R"("}})"},
      {kube_token, "users:\n- name: ci\n  user:\n    token: " + kube_token + "\n"},
      {docker_env,
       "        \"Env\": [\n            \"PATH=/usr/local/sbin:/usr/local/bin\",\n            \"POSTGRES_PASSWORD=" +
           docker_env + "\",\n            \"PGDATA=/var/lib/postgresql/data\"\n        ],\n"},
      {tf_state, "  \"outputs\": {\n    \"db_url\": {\n      \"value\": \"" + tf_state +
                     "\",\n      \"type\": \"string\",\n      \"sensitive\": true\n    }\n  },\n"},
      {tf_output, R"({"admin_pw":{"sensitive":true,"type":"string","value":")" + tf_output + R"("}})"},
      // Bare tokens whose vendor prefix and length are certain.
      {mailgun, "2026-12-27 08:00:01 INFO mailer ready with " + mailgun + "\n"},
      {hf, "Token is valid (permission: read).\nYour token: " + hf + "\n"},
      {dapi, "databricks configure: using " + dapi + " for https://adb-1.azuredatabricks.net\n"},
      {dapi2, "host = https://adb-1.azuredatabricks.net\nvalue " + dapi2 + "\n"},
  };
  for (const auto& p : planted) {
    const std::string out = secrets(p.text);
    EXPECT_EQ(out.find(p.secret), std::string::npos) << p.text << "\n->\n" << out;
    for (std::size_t i = 0; i + 12 <= p.secret.size(); i += 6)
      EXPECT_EQ(out.find(p.secret.substr(i, 12)), std::string::npos) << p.text << "\n->\n" << out;
  }
  // What stays around the secret: the header's name and scheme, the user, the option.
  const struct {
    std::string in, want;
  } kept[] = {
      {"-H 'Authorization: SSWS " + okta + "'", "-H 'Authorization: SSWS [REDACTED]'"},
      {"-H 'X-Auth-Key: " + cf + "'", "-H 'X-Auth-Key: [REDACTED]'"},
      {"curl -u deploy:" + curl_pass + " https://x", "curl -u deploy:[REDACTED] https://x"},
      {"mysql -u root -p" + mysql + " shop", "mysql -u root -p[REDACTED] shop"},
      {"x --token " + option2 + " y", "x --token [REDACTED] y"},
      {"a.env:3:APP_KEY=" + app_key, "a.env:3:APP_KEY=[REDACTED]"},
      {"\"Env\": [\"API_TOKEN=" + docker_env + "\"]", "\"Env\": [\"API_TOKEN=[REDACTED]\"]"},
  };
  for (const auto& c : kept) EXPECT_EQ(secrets(c.in), c.want) << c.in;
}

// What looks like those forms and is not a secret stays whole: keys of tables and keyboards,
// prompts for a password, numeric user ids, values no output marks sensitive, a certificate in
// base64, prose after Authorization, and the bare shapes that cannot be told from a hash (a lone
// 40-character AWS secret, a 32-hex Datadog key: both stay unless a name stands before them).
TEST(Redact, LookAlikesOfThoseFormsStay) {
  const auto b64 = [](std::string_view s) {
    return text::base64_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string cert = b64("-----BEGIN CERTIFICATE-----\n" + chars(kBase64, 64) + "\n");
  const std::string cases[] = {
      "    sort_key = 'name'",
      "PRIMARY_KEY=id",
      "cache_key: user-profile-v2",
      "  hotkey: ctrl+shift+p",
      "PUBLIC_KEY=ssh-ed25519AAAAC3NzaC1lZDI1NTE5AAAAI",
      "Authorization: Required for every call to this endpoint",
      "Authorization: Bearer",
      "mysql -u root -p shop",
      "mysql -u root -p -h db",
      "docker run -u 1000:1000 alpine id",
      "sort -u names.txt | uniq -c",
      "curl -u \"$USER:$PASS\" https://example.com",
      "echo \"$CI_TOKEN\" | docker login --password-stdin registry.example.com",
      "deploy --password PASSWORD --token <token>",
      R"({"outputs": {"region": {"value": "eu-west-1", "type": "string", "sensitive": false}}})",
      R"({"name": "x", "value": "not-marked-sensitive-1234"})",
      "    client-certificate-data: " + cert,
      "2026-12-27T08:00:01Z INFO user=me status=200 path=/api/v1/items",
      "src/app.py:12:    token = next_token(stream)",
      "+    password = self.password",
      "aws_secret " + chars(kBase64, 40),
      "datadog " + chars(kHex, 32),
      "commit " + chars(kHex, 32) + "-" + chars(kHex, 8),
      "dapi" + chars(kHex, 31) + " and hf_" + chars(kAlnum, 33),
  };
  for (const auto& c : cases) EXPECT_EQ(secrets(c), c) << c;
}

// Private keys of every armour, whole and as a tail whose start was cut off.
TEST(Redact, PrivateKeysOfEveryKind) {
  std::vector<std::string> keys;
  for (std::string_view label : {"RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY", "OPENSSH PRIVATE KEY", "PRIVATE KEY",
                                 "ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK"})
    keys.push_back(pem(label));
  std::string ssh2 = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nComment: \"me@host\"\n";
  for (int i = 0; i < 5; ++i) ssh2 += chars(kBase64, 70) + "\n";
  keys.push_back(ssh2 + "---- END SSH2 ENCRYPTED PRIVATE KEY ----");
  std::string putty = "Private-Lines: 4\n";
  for (int i = 0; i < 4; ++i) putty += chars(kBase64, 64) + "\n";
  keys.push_back(putty + "Private-MAC: " + chars(kHex, 64));
  for (const auto& key : keys) {
    const std::string out = secrets("$ cat key\n" + key + "\n$ ls\n");
    EXPECT_EQ(out, "$ cat key\n[REDACTED]\n$ ls\n") << key;
    if (key.starts_with("Private-Lines")) continue;  // PuTTY's last line is a MAC, not the key
    // A tail of the output that starts inside the key: its last lines and end line go.
    const std::string tail = key.substr(key.size() / 2);
    const std::string cut = secrets(tail.substr(tail.find('\n') + 1) + "\ndone\n");
    EXPECT_EQ(cut.find(key.substr(key.rfind('\n', key.rfind('\n') - 1) + 1, 20)), std::string::npos) << cut;
  }
}

// The scan reads sixteen bytes at a time inside a text and one at a time at its ends: each shape,
// with every length of text before and after it (bytes the scan stops at and gives up on), is
// found the same.
TEST(Redact, EveryOffsetInTheTextFindsTheSame) {
  const std::string value = chars(kAlnum, 24);
  const struct {
    std::string in, want;
  } cases[] = {
      {"ghp_" + chars(kAlnum, 36), "[REDACTED]"},
      {"AKIA" + chars(kCapitals, 16), "[REDACTED]"},
      {jwt(), "[REDACTED]"},
      {"ATBB" + chars(kAlnum, 31) + "7", "[REDACTED]"},
      {"EAAA" + chars(kUrlSafe, 60), "[REDACTED]"},
      {chars(kAlnum, 3) + "8Q~" + chars(kAlnum, 32), "[REDACTED]"},
      {"Authorization: Basic " + value, "Authorization: Basic [REDACTED]"},
      {"Authorization:Basic " + value, "Authorization:Basic [REDACTED]"},
      {"{\"api_key\": \"" + value + "\"}", "{\"api_key\": \"[REDACTED]\"}"},
      {"TOKEN=" + value, "TOKEN=[REDACTED]"},
      {"SecretAccessKey: " + chars(kBase64, 40), "SecretAccessKey: [REDACTED]"},
      {"login me password " + value, "login me password [REDACTED]"},
      {"https://me:" + value + "@example.com/x", "https://example.com/x"},
      {"dapi" + chars(kHex, 32), "[REDACTED]"},
      {"%3A%20Bearer%20" + value, "%3A%20Bearer%20[REDACTED]"},
      {"Authorization: SSWS 00" + value, "Authorization: SSWS [REDACTED]"},
  };
  const std::string filler = "a-b.c_d:e=f EAx AKx ey.J Bearer 08:00 ";
  const auto before = [&](std::size_t n) { return n == 0 ? std::string() : (filler + filler).substr(0, n - 1) + "\n"; };
  const auto after = [&](std::size_t n) { return n == 0 ? std::string() : "\n" + (filler + filler).substr(0, n - 1); };
  for (const auto& c : cases)
    for (std::size_t b = 0; b <= 40; ++b)
      for (std::size_t a = 0; a <= 40; ++a)
        ASSERT_EQ(secrets(before(b) + c.in + after(a)), before(b) + c.want + after(a)) << b << " before, " << a << " after";
}

// The line-by-line form: what a line begins and later lines end is replaced whole.
TEST(Redact, LinesKeepWhatEarlierLinesBegan) {
  const std::string key = pem("OPENSSH PRIVATE KEY");
  std::vector<std::string> in = {"server starting"};
  for (const auto& l : text::split(key, '\n')) in.emplace_back(l);
  in.emplace_back("listening on stdio");
  Lines lines;
  std::vector<std::string> out;
  for (const auto& l : in)
    if (auto r = lines.line(l)) out.push_back(*r);
  EXPECT_EQ(out, (std::vector<std::string>{"server starting", "[REDACTED]", "listening on stdio"}));

  // An end line with more after it; a .netrc entry over three lines; a key with no end line
  // closes after its longest possible body.
  Lines more({.marker = "••••"});
  EXPECT_EQ(more.line("-----BEGIN EC PRIVATE KEY-----"), std::optional<std::string>("••••"));
  EXPECT_EQ(more.line(chars(kBase64, 64)), std::nullopt);
  EXPECT_EQ(more.line("-----END EC PRIVATE KEY----- loaded"), std::optional<std::string>(" loaded"));
  EXPECT_EQ(more.line("machine example.com"), std::optional<std::string>("machine example.com"));
  EXPECT_EQ(more.line("  login me"), std::optional<std::string>("  login me"));
  const std::string pass = chars(kAlnum, 14);
  EXPECT_EQ(more.line("  password " + pass), std::optional<std::string>("  password ••••"));
  EXPECT_EQ(more.line("the password " + pass), std::optional<std::string>("the password " + pass));
  Lines open;
  EXPECT_EQ(open.line("-----BEGIN RSA PRIVATE KEY-----"), std::optional<std::string>("[REDACTED]"));
  int swallowed = 0;
  while (!open.line(chars(kBase64, 64)) && swallowed < 1000) ++swallowed;
  EXPECT_EQ(swallowed, 400);
}

TEST(Redact, KnownValuesMarkersAndEnvironmentNames) {
  ASSERT_TRUE(kEnvironmentSet);
  // The program's environment: a secret name with a long value; "true" and a path are not secrets.
  EXPECT_EQ(secrets("t=" + deploy_token()), "t=[REDACTED]");
  EXPECT_EQ(secrets("flag true at /run/user/1000/keyring"), "flag true at /run/user/1000/keyring");
  for (std::string_view name : {"OPENAI_API_KEY", "github_token", "Client_Secret", "DB_PASSWORD", "PGPASSWD", "AWS_CREDENTIALS"})
    EXPECT_TRUE(secret_name(name)) << name;
  for (std::string_view name : {"HOME", "PATH", "LANG", "TERM_PROGRAM"}) EXPECT_FALSE(secret_name(name)) << name;
  EXPECT_EQ(environment_values({{"A_TOKEN", "12345678"}, {"B_TOKEN", "1234567"}, {"SSH_KEY_PATH", "/home/me/.ssh/id"}, {"PATH", "abcdefghij"}}),
            std::vector<std::string>{"12345678"});
  // A caller's values: 4 bytes or more, also inside words; a value remembered for the process: 8.
  EXPECT_EQ(secrets("sk-abcd then sk-abcd again", {.values = std::vector<std::string>{"sk-abcd"}, .marker = kLowerMarker}),
            "[redacted] then [redacted] again");
  EXPECT_EQ(secrets("abc stays", {.values = std::vector<std::string>{"abc"}}), "abc stays");
  remember("short12");
  EXPECT_EQ(secrets("short12 stays"), "short12 stays");
  remember("remembered-value-1");
  EXPECT_EQ(secrets("xremembered-value-1x"), "x[REDACTED]x");
  // A known value overlapping a found secret is one replacement.
  const std::string key = "sk-" + chars(kAlnum, 40);
  EXPECT_EQ(secrets("k " + key + " end", {.values = std::vector<std::string>{key.substr(10, 10)}}), "k [REDACTED] end");
  // The error form: lower-case marker, the key, and an address's credentials echoed alone.
  const char* address = "http://runtime:s3cr3t@127.0.0.1:11434";
  EXPECT_EQ(error_text("401 for http://runtime:s3cr3t@127.0.0.1:11434/api/version", std::nullopt, address),
            "401 for http://127.0.0.1:11434/api/version");
  EXPECT_EQ(error_text("bad login runtime:s3cr3t", std::nullopt, address), "bad login [redacted]");
  EXPECT_EQ(error_text("password s3cr3t refused", std::nullopt, address), "password [redacted] refused");
  EXPECT_EQ(error_text("a pin of ab", std::nullopt, "http://u:ab@h"), "a pin of ab");
  EXPECT_EQ(error_text("Authorization: Bearer sk-abc.def_1-2\nnext"), "Authorization: Bearer [redacted]\nnext");
  EXPECT_EQ(error_text("sk-abc", "sk-a"), "[redacted]bc");
  EXPECT_EQ(error_text("key abc", "abc"), "key abc");
  // Named values, for texts people write.
  EXPECT_EQ(secrets("api_key = hunter2, next", {.named_values = true}), "api_key = [REDACTED], next");
  EXPECT_EQ(secrets("api_key = hunter2, next"), "api_key = hunter2, next");
}

// The form of provider error texts: the lower-case marker and the call's key.
TEST(Redact, ErrorTexts) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
    std::string expected;
  };
  const Case cases[] = {
      {"key abc in text", "abc", "key abc in text"},  // under 4 bytes: left alone
      {"sk-abcd then sk-abcd again", "sk-abcd", "[redacted] then [redacted] again"},
      {"Authorization: Bearer sk-abc.def_1-2\nnext", std::nullopt, "Authorization: Bearer [redacted]\nnext"},
      {"authorization:bearer tok", std::nullopt, "authorization:bearer tok"},  // a placeholder, no token
      {"AUTHORIZATION  BEARER\ttok1 rest", std::nullopt, "AUTHORIZATION  BEARER\t[redacted] rest"},
      {"Bearer sk-live-123 and sk-live-123", "sk-live-123", "Bearer [redacted] and [redacted]"},
      {"no bearer-token here", std::nullopt, "no bearer-token here"},
      {"the bearer of bad news, forbearer abcdefgh", std::nullopt, "the bearer of bad news, forbearer abcdefgh"},
      {"nothing secret", std::nullopt, "nothing secret"},
      {"", "sk-abcd", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    EXPECT_EQ(error_text(c.text, key), c.expected) << c.text;
  }
}

// ---- the corpus of ordinary text -----------------------------------------------------------------

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Documentation that every machine with the project's build packages has (scripts/setup).
const char* const kDebianDocs[] = {
    "/usr/share/doc/git/copyright",        "/usr/share/doc/cmake/copyright",         "/usr/share/doc/ccache/copyright",
    "/usr/share/doc/python3/copyright",    "/usr/share/doc/libcurl4-openssl-dev/copyright",
    "/usr/share/doc/imagemagick/copyright", "/usr/share/doc/libpoppler-cpp-dev/copyright",
    "/usr/share/doc/libc6/copyright",      "/usr/share/doc/bash/copyright",          "/usr/share/doc/perl/copyright",
    "/usr/share/doc/gcc-12/copyright",     "/usr/share/doc/libsodium-dev/copyright", "/usr/share/doc/sqlite3/copyright",
    "/usr/share/doc/libsqlitecpp-dev/copyright", "/usr/share/doc/nlohmann-json3-dev/copyright",
    "/usr/share/doc/pkg-config/copyright", "/usr/share/doc/openssl/copyright",       "/usr/share/doc/coreutils/copyright",
};

// Source folders of this project that hold no example credentials.
const char* const kSourceFolders[] = {"src"};
// The files whose comments show an address with a user name and password as an example
// ("http://user:pass@host"): the redaction rightly removes it.
const char* const kQuotingAddressCredentials[] = {
    "src/base/redact.cpp", "src/base/redact.hpp", "src/base/text.hpp", "src/llm/errors.hpp",
    "src/ollama/local_runtime.hpp", "src/ollama/model_commands.cpp",
};

std::vector<std::pair<std::string, std::string>> ordinary_corpus() {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* doc : kDebianDocs) texts.emplace_back(doc, read_file(doc));
  const char* root = std::getenv("MV_SOURCE_DIR");
  if (root) {
    for (const char* folder : kSourceFolders) {
      std::vector<fs::path> files;
      for (const auto& e : fs::recursive_directory_iterator(fs::path(root) / folder))
        if (e.is_regular_file() && (e.path().extension() == ".cpp" || e.path().extension() == ".hpp") &&
            std::none_of(std::begin(kQuotingAddressCredentials), std::end(kQuotingAddressCredentials),
                         [&](const char* q) { return e.path() == fs::path(root) / q; }))
          files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) texts.emplace_back(f.string(), read_file(f));
    }
  }
  // Python's standard library: code, docstrings and tests full of names such as token, secret,
  // password and auth, none of them a secret.
  std::vector<fs::path> python;
  for (const auto& dir : fs::directory_iterator("/usr/lib")) {
    const std::string name = dir.path().filename().string();
    if (!name.starts_with("python3.") || !dir.is_directory()) continue;
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && (it->path().filename() == "dist-packages" || it->path().filename() == "site-packages")) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().extension() == ".py") python.push_back(it->path());
    }
  }
  std::sort(python.begin(), python.end());
  for (const auto& f : python) texts.emplace_back(f.string(), read_file(f));
  if (root) {
    // Package locks: resolved addresses and sha512 integrity digests.
    for (const char* lock : {"web/package-lock.json", "tests/peers/package-lock.json"})
      texts.emplace_back(lock, read_file(fs::path(root) / lock));
    // This project's history as patches, without the tests (which hold made-up secrets by design)
    // and the files that quote an address with credentials.
    std::string command = "git -c safe.directory='*' -C '" + std::string(root) +
                          "' log -p --no-color --no-ext-diff -n 400 -- src docs ':(exclude)src/base/redact*'";
    for (const char* q : kQuotingAddressCredentials) command += std::string(" ':(exclude)") + q + "'";
    texts.emplace_back("git log -p", run_output(command));
  }
  // Digests, ids and image data as commands print them.
  std::string made;
  for (int i = 0; i < 300; ++i) made += chars(kHex, 64) + "  build/out/file" + std::to_string(i) + ".tar.gz\n";
  for (int i = 0; i < 300; ++i) made += "commit " + chars(kHex, 40) + "\nAuthor: A <a@example.com>\n";
  for (int i = 0; i < 300; ++i) {
    const std::string u = chars(kHex, 32);
    made += "id=" + u.substr(0, 8) + "-" + u.substr(8, 4) + "-4" + u.substr(13, 3) + "-a" + u.substr(17, 3) + "-" + u.substr(20) + "\n";
  }
  for (int i = 0; i < 200; ++i) made += "  \"integrity\": \"sha512-" + chars(kBase64, 86) + "==\",\n";
  std::string image;
  for (int i = 0; i < 3000; ++i) image.push_back(static_cast<char>(rng()() & 0xFF));
  const std::string b64 = text::base64_encode(reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  for (int i = 0; i < 50; ++i) made += "<img src=\"data:image/png;base64," + b64 + "\">\n";
  for (std::size_t i = 0; i < b64.size(); i += 76) made += b64.substr(i, 76) + "\n";
  texts.emplace_back("digests, ids and image data", made);
  return texts;
}

TEST(Redact, OrdinaryTextAndCodeComeBackUnchanged) {
  ASSERT_NE(std::getenv("MV_SOURCE_DIR"), nullptr);
  std::size_t lines = 0;
  for (const auto& [name, text] : ordinary_corpus()) {
    ASSERT_TRUE(!text.empty() || name.ends_with(".py")) << name << " is missing";  // a package's __init__.py may be empty
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    const std::string out = secrets(text);
    if (out == text) continue;
    std::size_t at = 0;
    while (at < out.size() && at < text.size() && out[at] == text[at]) ++at;
    const std::size_t from = at < 80 ? 0 : at - 80;
    ADD_FAILURE() << name << " changed at byte " << at << ":\n" << text.substr(from, 200) << "\n->\n" << out.substr(from, 200);
  }
  EXPECT_GE(lines, 50000u);
}

}  // namespace
}  // namespace mv::redact
