#pragma once
// The vendors' token shapes of the one redaction (internal to redact.cpp): a literal prefix, then
// up to six runs of given characters and lengths, each but the last closed by one literal byte.
// Written from each vendor's documented format: prefix, length and alphabet.

#include <array>
#include <cstdint>
#include <string_view>

namespace mv::redact::rules {

// The character classes a run may take, as bits; read by redact.cpp alone.
enum Class : std::uint16_t {
  kLower = 1,
  kUpper = 2,
  kDigit = 4,
  kUnderscore = 8,
  kDash = 16,
  kB64 = 32,     // "+", "/", "="
  kTokenX = 64,  // ".", "~"
  kHexLower = 128,
  kHexUpper = 256,
  kPercent = 512,
  kSlash = 1024,  // "/" alone (paths of webhook addresses)
  kDollar = 2048,
  kAt = 4096,
};

// Unions of the classes the rules use.
constexpr std::uint16_t kAlnum = kLower | kUpper | kDigit;
constexpr std::uint16_t kLetters = kLower | kUpper;
constexpr std::uint16_t kWord = kAlnum | kUnderscore;
constexpr std::uint16_t kKeyChars = kWord | kDash;
constexpr std::uint16_t kHex = kDigit | kHexLower;
constexpr std::uint16_t kAnyHex = kDigit | kHexLower | kHexUpper;
constexpr std::uint16_t kUpperDigit = kUpper | kDigit;
constexpr std::uint16_t kLowerDigit = kLower | kDigit;
constexpr std::uint16_t kBase64 = kAlnum | kB64;
constexpr std::uint16_t kBase64Url = kKeyChars | kB64;

// One run of a token: at least min characters of cls (at most max), then the byte close.
struct Run {
  std::uint16_t cls = 0;
  std::uint16_t min = 0, max = 0;  // max 0: no upper bound
  char close = 0;                  // the byte after the run, or 0 for the last run
};

// One vendor's token shape.
struct Rule {
  std::string_view vendor;
  std::string_view prefix;
  std::array<Run, 6> runs{};
  bool keep_prefix = false;  // an address or a name before the secret stays
  bool needs_digit = false;  // a body of letters alone is a word, not a key
  bool dotted = false;       // looked for at the dot after its first run, not at its prefix
};

// Builders of the table's runs, at compile time.
constexpr Run run(std::uint16_t cls, std::uint16_t min, std::uint16_t max = 0, char close = 0) {
  return {cls, min, max, close};
}
constexpr Run exactly(std::uint16_t cls, std::uint16_t n, char close = 0) { return {cls, n, n, close}; }

// A UUID's runs after its prefix.
#define MV_UUID_RUNS                                                                                      \
  exactly(kAnyHex, 8, '-'), exactly(kAnyHex, 4, '-'), exactly(kAnyHex, 4, '-'), exactly(kAnyHex, 4, '-'), \
      exactly(kAnyHex, 12)

// Longer prefixes of one first byte stand before shorter ones ("sk_live_" before "sk_"). A prefix
// with none of "_", "-", ".", "=" makes the scan stop at its first letter, so such
// prefixes start with a capital (tokens whose prefix is a few small letters alone, such as NuGet's
// "oy2" and crates.io's "cio", are left to the rule of secret names; Databricks' "dapi" has a
// rule of its own in redact.cpp, found at its "a" between "d" and "p").
inline constexpr Rule kRules[] = {
    // Payment and commerce.
    {"Stripe", "sk_live_", {run(kAlnum, 24, 247)}},
    {"Stripe", "sk_test_", {run(kAlnum, 24, 247)}},
    {"Stripe", "rk_live_", {run(kAlnum, 24, 247)}},
    {"Stripe", "rk_test_", {run(kAlnum, 24, 247)}},
    {"Stripe", "whsec_", {run(kAlnum, 32, 64)}},
    {"Square", "sq0atp-", {exactly(kKeyChars, 22)}},
    {"Square", "sq0csp-", {exactly(kKeyChars, 43)}},
    {"Square", "EAAA", {run(kKeyChars, 60, 60)}},
    {"Braintree", "access_token$production$", {exactly(kLowerDigit, 16, '$'), exactly(kHex, 32)}},
    {"Braintree", "access_token$sandbox$", {exactly(kLowerDigit, 16, '$'), exactly(kHex, 32)}},
    {"Razorpay", "rzp_live_", {run(kAlnum, 14, 32)}},
    {"Razorpay", "rzp_test_", {run(kAlnum, 14, 32)}},
    {"Flutterwave", "FLWSECK-", {exactly(kHex, 32, '-'), exactly(kUpper, 1)}},
    {"Flutterwave", "FLWSECK_TEST-", {exactly(kHex, 32, '-'), exactly(kUpper, 1)}},
    {"Shopify", "shpat_", {exactly(kAnyHex, 32)}},
    {"Shopify", "shpca_", {exactly(kAnyHex, 32)}},
    {"Shopify", "shppa_", {exactly(kAnyHex, 32)}},
    {"Shopify", "shpss_", {exactly(kAnyHex, 32)}},
    {"Plaid", "access-production-", {MV_UUID_RUNS}},
    {"Plaid", "access-development-", {MV_UUID_RUNS}},
    {"Shippo", "shippo_live_", {exactly(kHex, 40)}},
    {"Shippo", "shippo_test_", {exactly(kHex, 40)}},
    {"EasyPost", "EZAK", {exactly(kAlnum, 54)}},
    {"EasyPost", "EZTK", {exactly(kAlnum, 54)}},
    {"Duffel", "duffel_live_", {run(kKeyChars, 43, 43)}},
    {"Duffel", "duffel_test_", {run(kKeyChars, 43, 43)}},
    {"Paddle", "pdl_live_apikey_", {run(kWord, 40, 64)}},
    {"Paddle", "pdl_sdbx_apikey_", {run(kWord, 40, 64)}},
    // Source hosting and build services.
    {"GitLab", "glpat-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "gldt-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "glrt-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "glptt-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "glcbt-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "gloas-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "glsoat-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "glft-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "glimt-", {run(kKeyChars, 20, 64)}},
    {"GitLab", "glagent-", {run(kKeyChars, 50, 64)}},
    {"GitLab", "GR1348941", {run(kKeyChars, 20, 64)}},
    {"Bitbucket", "ATBB", {run(kAlnum, 28, 64)}, false, true},
    {"Atlassian", "ATATT3", {run(kBase64Url, 100)}},
    {"Atlassian", "ATCTT3", {run(kBase64Url, 100)}},
    {"Sourcegraph", "sgp_", {run(kWord, 40, 96)}},
    {"Buildkite", "bkua_", {exactly(kHex, 40)}},
    {"CircleCI", "CCIPAT_", {exactly(kAlnum, 22, '_'), exactly(kHex, 40)}},
    {"Harness", "pat.", {exactly(kKeyChars, 22, '.'), exactly(kHex, 24, '.'), exactly(kAlnum, 20)}},
    {"Harness", "sat.", {exactly(kKeyChars, 22, '.'), exactly(kHex, 24, '.'), exactly(kAlnum, 20)}},
    {"Octopus Deploy", "API-", {run(kUpperDigit, 25, 32)}, false, true},
    // Package registries.
    {"npm", "npm_", {exactly(kAlnum, 36)}},
    {"PyPI", "pypi-AgEIcHlwaS5vcmc", {run(kKeyChars, 50)}},
    {"PyPI", "pypi-AgENdGVzdC5weXBpLm9yZw", {run(kKeyChars, 50)}},
    {"RubyGems", "rubygems_", {exactly(kHex, 48)}},
    {"Docker Hub", "dckr_pat_", {run(kKeyChars, 27, 36)}},
    {"Docker Hub", "dckr_oat_", {run(kKeyChars, 27, 36)}},
    {"Clojars", "CLOJARS_", {exactly(kLowerDigit, 60)}},
    {"JFrog", "AKCp", {run(kAlnum, 60, 80)}, false, true},
    {"Pulumi", "pul-", {exactly(kHex, 40)}},
    {"Deno Deploy", "ddp_", {exactly(kAlnum, 36)}},
    {"Deno Deploy", "ddw_", {exactly(kAlnum, 36)}},
    // Cloud platforms and their tools.
    {"AWS", "ABIA", {exactly(kUpperDigit, 16)}},
    {"AWS", "ACCA", {exactly(kUpperDigit, 16)}},
    {"HashiCorp Vault", "hvs.", {run(kKeyChars, 24)}},
    {"HashiCorp Vault", "hvb.", {run(kKeyChars, 24)}},
    {"HashiCorp Vault", "hvr.", {run(kKeyChars, 20)}},
    {"Doppler", "dp.pt.", {run(kAlnum, 40, 44)}},
    {"Doppler", "dp.st.", {run(kKeyChars, 40, 80)}},
    {"Doppler", "dp.ct.", {run(kAlnum, 40, 44)}},
    {"Doppler", "dp.sa.", {run(kAlnum, 40, 44)}},
    {"Doppler", "dp.scim.", {run(kAlnum, 40, 44)}},
    {"Doppler", "dp.audit.", {run(kAlnum, 40, 44)}},
    {"1Password", "ops_eyJ", {run(kBase64Url, 100)}},
    {"DigitalOcean", "dop_v1_", {exactly(kHex, 64)}},
    {"DigitalOcean", "doo_v1_", {exactly(kHex, 64)}},
    {"DigitalOcean", "dor_v1_", {exactly(kHex, 64)}},
    {"Heroku", "HRKU-", {run(kKeyChars, 55, 70)}},
    {"Fly.io", "fo1_", {run(kKeyChars, 43, 43)}},
    {"Fly.io", "fm1r_", {run(kBase64Url, 100)}},
    {"Fly.io", "fm1a_", {run(kBase64Url, 100)}},
    {"Fly.io", "fm2_", {run(kBase64Url, 100)}},
    {"Netlify", "nfp_", {exactly(kAlnum, 36)}},
    {"Netlify", "nfc_", {exactly(kAlnum, 36)}},
    {"Supabase", "sbp_", {exactly(kHex, 40)}},
    {"Supabase", "sb_secret_", {run(kKeyChars, 31, 64)}},
    {"PlanetScale", "pscale_tkn_", {run(kKeyChars | kTokenX, 32, 64)}},
    {"PlanetScale", "pscale_pw_", {run(kKeyChars | kTokenX, 32, 64)}},
    {"PlanetScale", "pscale_oauth_", {run(kKeyChars | kTokenX, 32, 64)}},
    {"Render", "rnd_", {exactly(kAlnum, 32)}},
    {"Tailscale", "tskey-", {run(kKeyChars, 30, 80)}, false, true},
    {"Cloudflare", "v1.0-", {exactly(kHex, 24, '-'), exactly(kHex, 146)}},
    {"Alibaba Cloud", "LTAI", {run(kAlnum, 12, 20)}, false, true},
    {"Tencent Cloud", "AKID", {run(kAlnum, 32, 36)}, false, true},
    {"Scaleway", "SCW", {exactly(kUpperDigit, 17)}, false, true},
    {"Azure", "AccountKey=", {run(kBase64, 86, 88)}, true},
    {"Azure", "SharedAccessKey=", {run(kBase64, 43, 44)}, true},
    {"Azure", "sig=", {run(kAlnum | kPercent | kB64, 43, 120)}, true, true},
    {"Google", "ya29.", {run(kKeyChars | kTokenX, 30)}},
    {"Google", "GOCSPX-", {exactly(kKeyChars, 28)}},
    {"Dynatrace", "dt0c01.", {exactly(kUpperDigit, 24, '.'), exactly(kUpperDigit, 64)}},
    {"Grafana", "glc_", {run(kBase64, 32, 400)}},
    {"Grafana", "glsa_", {exactly(kAlnum, 32, '_'), exactly(kAnyHex, 8)}},
    {"New Relic", "NRAK-", {exactly(kUpperDigit, 27)}},
    {"New Relic", "NRJS-", {exactly(kHex, 19)}},
    {"New Relic", "NRII-", {run(kKeyChars, 32, 32)}},
    {"Sentry", "sntrys_eyJ", {run(kBase64Url, 50)}},
    {"Sentry", "sntryu_", {exactly(kHex, 64)}},
    {"LaunchDarkly", "api-", {MV_UUID_RUNS}},
    {"LaunchDarkly", "sdk-", {MV_UUID_RUNS}},
    {"Infracost", "ico-", {exactly(kAlnum, 32)}},
    {"Prefect", "pnu_", {exactly(kAlnum, 36)}},
    {"Postman", "PMAK-", {exactly(kHex, 24, '-'), exactly(kHex, 34)}},
    // Work tools.
    {"Linear", "lin_api_", {exactly(kAlnum, 40)}},
    {"Notion", "secret_", {exactly(kAlnum, 43)}, false, true},
    {"Notion", "ntn_", {exactly(kAlnum, 46)}},
    {"Airtable", "pat", {exactly(kAlnum, 14, '.'), exactly(kHex, 64)}, false, false, true},
    {"Figma", "figd_", {run(kKeyChars, 40, 45)}},
    {"Typeform", "tfp_", {run(kKeyChars | kTokenX | kB64, 59, 64)}},
    {"Contentful", "CFPAT-", {exactly(kKeyChars, 43)}},
    {"Adafruit IO", "aio_", {exactly(kAlnum, 28)}},
    {"ReadMe", "rdme_", {exactly(kLowerDigit, 70)}},
    {"Scalingo", "tk-us-", {exactly(kKeyChars, 48)}},
    {"Frame.io", "fio-u-", {exactly(kKeyChars | kB64, 64)}},
    {"Mapbox", "sk.eyJ", {run(kKeyChars, 20, 0, '.'), run(kKeyChars, 20)}},
    {"Dropbox", "sl.", {run(kKeyChars, 130)}},
    {"Meta", "EAA", {run(kAlnum, 90)}, false, true},
    {"X (Twitter)", "AAAAAAAAAAAAAAAAAAAAA", {run(kAlnum | kPercent, 30)}},
    {"age", "AGE-SECRET-KEY-1", {exactly(kUpperDigit, 58)}},
    // Chat, mail and messaging. Discord's bot tokens: the bot's id in base64 (it starts M, N or O),
    // a time stamp and an HMAC.
    {"Discord", "M", {run(kAlnum, 23, 25, '.'), exactly(kKeyChars, 6, '.'), run(kKeyChars, 27, 38)}, false, true},
    {"Discord", "N", {run(kAlnum, 23, 25, '.'), exactly(kKeyChars, 6, '.'), run(kKeyChars, 27, 38)}, false, true},
    {"Discord", "O", {run(kAlnum, 23, 25, '.'), exactly(kKeyChars, 6, '.'), run(kKeyChars, 27, 38)}, false, true},
    {"Slack", "xapp-", {run(kAlnum | kDash, 30)}, false, true},
    {"Slack", "xoxe.xox", {run(kAlnum | kDash, 30)}, false, true},
    {"Slack", "xoxe-", {run(kAlnum | kDash, 30)}, false, true},
    {"Slack", "hooks.slack.com/services/", {run(kAlnum | kSlash, 40)}, true},
    {"Slack", "hooks.slack.com/workflows/", {run(kAlnum | kSlash, 40)}, true},
    {"Slack", "hooks.slack.com/triggers/", {run(kAlnum | kSlash, 40)}, true},
    {"Discord", "discord.com/api/webhooks/", {run(kDigit, 17, 20, '/'), run(kKeyChars, 60, 68)}, true},
    {"Discord", "discordapp.com/api/webhooks/", {run(kDigit, 17, 20, '/'), run(kKeyChars, 60, 68)}, true},
    {"Microsoft Teams", "webhook.office.com/webhookb2/", {run(kKeyChars | kAt | kSlash, 60)}, true},
    {"Zapier", "hooks.zapier.com/hooks/catch/", {run(kAlnum | kSlash, 10)}, true},
    {"Twilio", "SK", {exactly(kHex, 32)}},
    {"SendGrid", "SG.", {exactly(kKeyChars, 22, '.'), exactly(kKeyChars, 43)}},
    {"Mailgun", "key-", {exactly(kHex, 32)}},
    {"Brevo", "xkeysib-", {exactly(kHex, 64, '-'), exactly(kAlnum, 16)}},
    {"Brevo", "xsmtpsib-", {exactly(kHex, 64, '-'), exactly(kAlnum, 16)}},
    {"Resend", "re_", {exactly(kAlnum, 8, '_'), run(kAlnum, 20, 32)}, false, true},
    {"MailerSend", "mlsn.", {exactly(kHex, 64)}},
    // Model hubs and model APIs.
    {"Hugging Face", "hf_", {exactly(kAlnum, 34)}},
    {"Hugging Face", "api_org_", {exactly(kAlnum, 34)}},
    {"Replicate", "r8_", {exactly(kAlnum, 37)}},
    {"Groq", "gsk_", {exactly(kAlnum, 52)}},
    {"xAI", "xai-", {run(kAlnum, 70, 90)}},
    {"Perplexity", "pplx-", {run(kAlnum, 40, 56)}},
    {"NVIDIA", "nvapi-", {exactly(kKeyChars, 64)}},
    {"LangSmith", "lsv2_pt_", {exactly(kHex, 32, '_'), exactly(kHex, 10)}},
    {"LangSmith", "lsv2_sk_", {exactly(kHex, 32, '_'), exactly(kHex, 10)}},
    {"Pinecone", "pcsk_", {run(kAlnum, 5, 8, '_'), run(kAlnum, 60, 70)}},
    {"Cerebras", "csk-", {exactly(kLowerDigit, 48)}},
    {"Tavily", "tvly-", {run(kKeyChars, 32, 48)}},
    {"ElevenLabs", "sk_", {exactly(kHex, 48)}},
    {"Fireworks AI", "fw_", {run(kAlnum, 24, 32)}, false, true},
};

#undef MV_UUID_RUNS

}  // namespace mv::redact::rules
