// The one redaction against the vendors' own token shapes: each shape is drawn at random in its
// documented prefix, length and alphabet (so no source file holds a token) and planted in texts
// whose words give no hint (no "token =" before it), so the vendor's rule alone must find it.

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/redact.hpp"

namespace mv::redact {
namespace {

std::mt19937& rng() {
  static std::mt19937 r(491227);
  return r;
}

std::string draw(std::string_view alphabet, std::size_t n) {
  std::string s;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[pick(rng())]);
  return s;
}

std::string_view alphabet(char c) {
  switch (c) {
    case 'a': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    case 'h': return "0123456789abcdef";
    case 'u': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    case 'b': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    case 'd': return "0123456789";
    case 'L': return "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    case 'U': return "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    case 'l': return "abcdefghijklmnopqrstuvwxyz0123456789";
    default: return {};
  }
}

// A shape: literal text, "{a:36}" for 36 characters of alphabet a, and "«…»" around the part that
// is secret when the rest (an address, a name) stays. The drawn text and its secret part.
struct Drawn {
  std::string text, secret;
};

Drawn expand(std::string_view shape) {
  Drawn d;
  bool in_secret = shape.find("«") == std::string_view::npos;
  for (std::size_t i = 0; i < shape.size();) {
    if (shape.substr(i).starts_with("«")) {
      in_secret = true;
      i += std::string_view("«").size();
      continue;
    }
    if (shape.substr(i).starts_with("»")) {
      in_secret = false;
      i += std::string_view("»").size();
      continue;
    }
    std::string piece;
    if (shape[i] == '{') {
      const std::size_t close = shape.find('}', i);
      piece = draw(alphabet(shape[i + 1]), std::stoul(std::string(shape.substr(i + 3, close - i - 3))));
      i = close + 1;
    } else {
      piece = shape[i++];
    }
    d.text += piece;
    if (in_secret) d.secret += piece;
  }
  return d;
}

struct Shape {
  std::string_view vendor, shape;
};

const Shape kShapes[] = {
    // Payment and commerce.
    {"Stripe", "sk_live_{a:24}"},
    {"Stripe", "rk_live_{a:99}"},
    {"Stripe", "sk_test_{a:24}"},
    {"Stripe", "whsec_{a:32}"},
    {"Square", "sq0atp-{u:22}"},
    {"Square", "sq0csp-{u:43}"},
    {"Braintree", "access_token$production${l:16}${h:32}"},
    {"Razorpay", "rzp_live_{a:14}"},
    {"Flutterwave", "FLWSECK-{h:32}-X"},
    {"Shopify", "shpat_{h:32}"},
    {"Shopify", "shpss_{h:32}"},
    {"Plaid", "access-production-{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
    {"Shippo", "shippo_live_{h:40}"},
    {"EasyPost", "EZAK{a:54}"},
    {"Duffel", "duffel_live_{u:43}"},
    {"Paddle", "pdl_live_apikey_{a:26}_{a:27}"},
    // Source hosting and build services.
    {"GitHub", "ghp_{a:36}"},
    {"GitHub", "gho_{a:36}"},
    {"GitHub", "github_pat_{a:22}_{a:59}"},
    {"GitLab", "glpat-{u:20}"},
    {"GitLab", "glrt-{u:20}"},
    {"GitLab", "GR1348941{u:20}"},
    {"Bitbucket", "ATBB{a:16}7{a:15}"},
    {"Atlassian", "ATATT3xFfGF0{u:180}"},
    {"Sourcegraph", "sgp_{h:40}"},
    {"Buildkite", "bkua_{h:40}"},
    {"CircleCI", "CCIPAT_{a:22}_{h:40}"},
    {"Harness", "pat.{u:22}.{h:24}.{a:20}"},
    {"Octopus Deploy", "API-{U:12}4{U:13}"},
    // Package registries.
    {"npm", "npm_{a:36}"},
    {"PyPI", "pypi-AgEIcHlwaS5vcmc{u:70}"},
    {"RubyGems", "rubygems_{h:48}"},
    {"Docker Hub", "dckr_pat_{u:27}"},
    {"Clojars", "CLOJARS_{l:60}"},
    {"JFrog", "AKCp{a:30}5{a:38}"},
    {"Pulumi", "pul-{h:40}"},
    {"Deno Deploy", "ddp_{a:36}"},
    {"Terraform Cloud", "{a:14}.atlasv1.{u:67}"},
    // Cloud platforms.
    {"AWS", "AKIA{U:16}"},
    {"AWS", "ABIA{U:16}"},
    {"HashiCorp Vault", "hvs.{u:90}"},
    {"Doppler", "dp.pt.{a:43}"},
    {"1Password", "ops_eyJ{u:250}"},
    {"DigitalOcean", "dop_v1_{h:64}"},
    {"Heroku", "HRKU-AA{u:58}"},
    {"Fly.io", "fo1_{u:43}"},
    {"Fly.io", "FlyV1 «fm2_{u:200}»"},
    {"Netlify", "nfp_{a:36}"},
    {"Supabase", "sbp_{h:40}"},
    {"Supabase", "sb_secret_{u:31}"},
    {"PlanetScale", "pscale_tkn_{u:43}"},
    {"Render", "rnd_{a:32}"},
    {"Tailscale", "tskey-auth-k{a:10}1CNTRL-{a:30}"},
    {"Cloudflare", "v1.0-{h:24}-{h:146}"},
    {"Alibaba Cloud", "LTAI{a:8}3{a:11}"},
    {"Tencent Cloud", "AKID{a:15}2{a:16}"},
    {"Scaleway", "SCW{U:8}7{U:8}"},
    {"Azure", "DefaultEndpointsProtocol=https;AccountName=acct1;AccountKey=«{b:86}==»;EndpointSuffix=core.windows.net"},
    {"Azure", "Endpoint=sb://ns1.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey=«{b:43}=»"},
    {"Azure", "https://acct.blob.core.windows.net/c/f.txt?sv=2022-11-02&sr=b&sp=r&sig=«{a:40}%2B{a:6}%3D»"},
    {"Azure", "{a:3}8Q~{a:34}"},
    {"Google", "AIza{u:35}"},
    {"Google", "ya29.{u:120}"},
    {"Google", "GOCSPX-{u:28}"},
    {"Dynatrace", "dt0c01.{U:24}.{U:64}"},
    {"Grafana", "glc_{b:80}"},
    {"Grafana", "glsa_{a:32}_{h:8}"},
    {"New Relic", "NRAK-{U:27}"},
    {"Sentry", "sntrys_eyJ{u:100}"},
    {"Sentry", "sntryu_{h:64}"},
    {"LaunchDarkly", "sdk-{h:8}-{h:4}-{h:4}-{h:4}-{h:12}"},
    {"Infracost", "ico-{a:32}"},
    {"Prefect", "pnu_{a:36}"},
    {"Postman", "PMAK-{h:24}-{h:34}"},
    // Work tools and media.
    {"Linear", "lin_api_{a:40}"},
    {"Notion", "ntn_{a:46}"},
    {"Notion", "secret_{a:20}5{a:22}"},
    {"Airtable", "pat{a:14}.{h:64}"},
    {"Figma", "figd_{u:40}"},
    {"Typeform", "tfp_{u:59}"},
    {"Contentful", "CFPAT-{u:43}"},
    {"Adafruit IO", "aio_{a:28}"},
    {"ReadMe", "rdme_{l:70}"},
    {"Scalingo", "tk-us-{u:48}"},
    {"Frame.io", "fio-u-{u:64}"},
    {"Mapbox", "sk.eyJ{u:40}.{u:22}"},
    {"Dropbox", "sl.{u:140}"},
    {"Meta", "EAA{a:40}1{a:60}"},
    {"X (Twitter)", "AAAAAAAAAAAAAAAAAAAAA{a:20}%2B{a:20}%3D{a:30}"},
    {"age", "AGE-SECRET-KEY-1{U:58}"},
    // Chat, webhooks, mail and messaging.
    {"Discord", "M{a:12}4{a:11}.{u:6}.{u:38}"},
    {"Discord", "https://discord.com/api/webhooks/«{d:18}/{u:68}»"},
    {"Telegram", "{d:10}:AA{u:33}"},
    {"Slack", "xoxb-{d:12}-{d:13}-{a:24}"},
    {"Slack", "xapp-1-A{U:10}-{d:13}-{h:64}"},
    {"Slack", "https://hooks.slack.com/services/«T{U:8}/B{U:10}/{a:24}»"},
    {"Microsoft Teams",
     "https://acme.webhook.office.com/webhookb2/«{h:8}-{h:4}-{h:4}-{h:4}-{h:12}@{h:8}-{h:4}-{h:4}-{h:4}-{h:12}/"
     "IncomingWebhook/{h:32}/{h:8}-{h:4}-{h:4}-{h:4}-{h:12}»"},
    {"Zapier", "https://hooks.zapier.com/hooks/catch/«{d:7}/{l:6}»/"},
    {"Twilio", "SK{h:32}"},
    {"SendGrid", "SG.{u:22}.{u:43}"},
    {"Mailgun", "key-{h:32}"},
    {"Mailgun", "{h:32}-{h:8}-{h:8}"},
    {"Mailchimp", "{h:32}-us14"},
    {"Brevo", "xkeysib-{h:64}-{a:16}"},
    {"Resend", "re_{a:7}1_{a:24}"},
    {"MailerSend", "mlsn.{h:64}"},
    {"Firebase", "AAAA{u:7}:APA91b{u:134}"},
    // Model hubs and model APIs.
    {"Hugging Face", "hf_{L:34}"},
    {"Hugging Face", "hf_{a:20}8{a:13}"},
    {"Databricks", "dapi{h:32}"},
    {"Databricks", "dapi{h:32}-2"},
    {"Hugging Face", "api_org_{L:34}"},
    {"Replicate", "r8_{a:37}"},
    {"Groq", "gsk_{a:52}"},
    {"xAI", "xai-{a:80}"},
    {"Perplexity", "pplx-{a:48}"},
    {"NVIDIA", "nvapi-{u:64}"},
    {"LangSmith", "lsv2_pt_{h:32}_{h:10}"},
    {"Pinecone", "pcsk_{a:6}_{a:65}"},
    {"Cerebras", "csk-{l:48}"},
    {"Tavily", "tvly-{a:32}"},
    {"ElevenLabs", "sk_{h:48}"},
    {"Fireworks AI", "fw_{a:10}3{a:13}"},
    {"OpenAI", "sk-proj-{u:156}"},
    {"Anthropic", "sk-ant-api03-{u:93}AA"},
    {"OpenRouter", "sk-or-v1-{h:64}"},
    {"DeepSeek", "sk-{h:32}"},
    // Connection strings.
    {"PostgreSQL", "postgres://app:«{a:18}»@db.internal:5432/app"},
    {"MongoDB", "mongodb+srv://svc:«{a:20}»@cluster0.ab1cd.mongodb.net/?retryWrites=true"},
    {"MySQL", "mysql://root:«{a:16}»@127.0.0.1:3306/shop"},
    {"RabbitMQ", "amqp://guest:«{a:16}»@mq:5672/%2f"},
    {"SQL Server", "Server=tcp:db1.database.windows.net,1433;Initial Catalog=shop;User ID=app;Password=«{a:20}»;Encrypt=True;"},
    {"JDBC", "jdbc:postgresql://db:5432/app?user=app&password=«{a:18}»&ssl=true"},
};

// Texts that say nothing of what they hold.
const std::string_view kContexts[] = {
    "2026-12-27T08:00:01Z INFO using {} for the upload\n",
    R"({"value":"{}","ok":true})",
    "$ deploy --with '{}' --region eu\n",
    "curl -s -H 'X-Custom: {}' https://api.example.com/v1/items\n",
    "config:\n  value: {}\n  retries: 3\n",
    "copied [{}] to the clipboard",
    "first line\n{}\nthird line\n",
    "<td>{}</td>",
};

std::string place(std::string_view context, std::string_view secret) {
  std::string s(context);
  const auto at = s.find("{}");
  return s.replace(at, 2, secret);
}

TEST(RedactVendors, EveryVendorsShapeIsReplacedInPlainContexts) {
  std::set<std::string_view> vendors;
  std::size_t planted = 0, caught = 0;
  std::size_t next = 0;
  for (const Shape& shape : kShapes) {
    vendors.insert(shape.vendor);
    for (int k = 0; k < 2; ++k) {
      const Drawn d = expand(shape.shape);
      const std::string text = place(kContexts[next++ % std::size(kContexts)], d.text);
      const std::string out = secrets(text);
      ++planted;
      bool gone = out.find(d.secret) == std::string::npos;
      for (std::size_t i = 0; gone && i + 12 <= d.secret.size(); i += 6) gone = out.find(d.secret.substr(i, 12)) == std::string::npos;
      if (gone) ++caught;
      EXPECT_TRUE(gone) << shape.vendor << ": " << text << "\n->\n" << out;
      // What stands before the secret stays.
      const std::string_view context = kContexts[(next - 1) % std::size(kContexts)];
      EXPECT_TRUE(out.starts_with(context.substr(0, context.find("{}")))) << text << "\n->\n" << out;
    }
  }
  EXPECT_GE(vendors.size(), 60u);
  EXPECT_GE(planted, 150u);
  EXPECT_EQ(caught, planted);
}

// A shape one character short, or inside a longer word, is not the vendor's and stays.
TEST(RedactVendors, NearMissesStay) {
  const std::string cases[] = {
      "npm_" + draw(alphabet('a'), 35),
      "hf_" + draw(alphabet('L'), 33),
      "dapi" + draw(alphabet('h'), 33),
      draw(alphabet('h'), 32) + "-" + draw(alphabet('h'), 8) + "-" + draw(alphabet('h'), 7),
      "x" + std::string("glpat-") + draw(alphabet('u'), 20),
      "SG." + draw(alphabet('u'), 22) + "." + draw(alphabet('u'), 42),
      "dop_v1_" + draw(alphabet('h'), 63),
      "rubygems_" + draw(alphabet('h'), 47),
      "sk_live_" + draw(alphabet('a'), 23),
      "my_sk_live_" + draw(alphabet('a'), 30),
      "shpat_" + draw(alphabet('h'), 32) + "_x",
      "AGE-SECRET-KEY-1" + draw(alphabet('U'), 57),
      std::string("pat") + draw(alphabet('a'), 14) + "." + draw(alphabet('h'), 63),
      std::string("Mississippi") + draw(alphabet('L'), 13) + "." + draw(alphabet('L'), 6) + "." + draw(alphabet('L'), 30),
      "secret_" + draw(alphabet('L'), 43),  // letters alone: an identifier
      "tskey-" + draw(alphabet('L'), 40),
      "1234567:AA" + draw(alphabet('u'), 33),  // a bot id is 8 to 10 digits
  };
  for (const auto& c : cases) EXPECT_EQ(secrets("see " + c + " here"), "see " + c + " here") << c;
}

}  // namespace
}  // namespace mv::redact
