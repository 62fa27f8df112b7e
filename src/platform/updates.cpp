/*
 * Reads a JSON update feed over HTTP, compares versions, and installs a signed tar package beside
 * the running program. A check and an install both start in read_feed; the install goes on through
 * the feed's package entry, the signature's trusted comment, the download, verify_file and
 * install_package, and each stage must pass before the next begins. The settings sit in one shared
 * UpdateState and are copied out under its mutex, so no network call holds the lock. The restart
 * is a separate step: update_restart sets a flag and ends the event loop, or asks first, and
 * exec_restart replaces the process.
 */
#include "platform/updates.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "app/app_state.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "ollama/local_runtime.hpp"
#include "platform/cut_off.hpp"
#include "runs/live_runs.hpp"

namespace mv::platform::updates {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSource = "updates";
constexpr const char* kProgramName = "morrowvane";

// The result is a view into the caller's text and must not outlive it; blank input gives an empty
// view.
std::string_view trim_space(std::string_view s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Base64 decodes to no more bytes than it has characters, so a buffer of the text's length is
// enough and is cut to the real length afterwards. Spaces, tabs and line breaks are skipped; with
// no end pointer given, another stray character fails the whole decode.
Result<std::string> base64_decode(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return fail(ErrorCode::invalid, "not base64");
  out.resize(len);
  return out;
}

// The lines of a minisign file given as text or as its base64.
Result<std::vector<std::string>> minisign_lines(std::string_view text_or_base64) {
  std::string text(trim_space(text_or_base64));
  // Text that does not start like a minisign file is taken as base64 and decoded once; the decoded
  // text is not tested for the comment line again.
  if (text.rfind("untrusted comment:", 0) != 0) {
    auto decoded = base64_decode(text);
    if (!decoded) return fail(ErrorCode::invalid, "it is neither a minisign file nor its base64");
    text = std::move(*decoded);
  }
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The bound is <= so that text ending in a newline yields one more, empty line, which is popped
  // below. Four characters, "a" and "b" each with a newline, give lines starting at 0, 2 and 4,
  // the last of them empty.
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    at = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

http::Client client_of(app::AppState& state, const Config& c) {
  if (c.client) return *c.client;
  return *state.web_client;
}

// Returns a copy, so a whole check or install works with the same settings even if configure runs
// meanwhile.
Config config_of(UpdateState& us) {
  std::lock_guard lk(us.m);
  return us.config;
}

struct Feed {
  std::string version;
  Version parsed;
  json::Ordered doc;
};

// Steps shared by the check and the install: GET, status, JSON, version.
Result<Feed> read_feed(app::AppState& state, const Config& c) {
  http::Request req;
  req.url = c.server + "/vesk/latest.json";
  req.head_timeout = c.head_timeout;
  // One value limits both the wait for the head and the whole exchange, and the body may not pass
  // 1 MiB.
  req.total_timeout = c.head_timeout;
  req.max_body = std::size_t{1} << 20;
  auto r = client_of(state, c).send(req);
  if (!r) return fail(r.code(), "Could not reach the update server: " + r.error());
  if (r->status < 200 || r->status > 299)
    return fail(ErrorCode::unavailable, "The update server answered " + ollama::status_text(r->status) + ".");
  auto doc = json::parse(r->body);
  if (!doc) return fail(ErrorCode::invalid, "The update feed is not valid JSON: " + doc.error());
  const json::Ordered* v = doc->is_object() ? &(*doc)["version"] : nullptr;
  if (!v || !v->is_string()) return fail(ErrorCode::invalid, "The update feed has no version.");
  // Braced initialisers run left to right, so the version text is copied out through v before the
  // document v points into is moved away. The order of Feed's fields matters for this.
  Feed f{v->get<std::string>(), {}, std::move(*doc)};
  auto feed_v = version_parse(f.version);
  auto running = version_parse(c.running);
  // The running version is parsed here too, though its value is dropped: both callers later
  // dereference version_parse(c.running) without a test, which holds only because no Feed is
  // returned when that parse fails.
  if (!feed_v || !running)
    return fail(ErrorCode::invalid, "The update feed has an unreadable version \"" + f.version + "\".");
  f.parsed = *feed_v;
  return f;
}

std::optional<std::string> text_field(const json::Ordered& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The feed's package for this platform: {url, signature}, when it offers one.
std::optional<std::pair<std::string, std::string>> package_of(const json::Ordered& doc) {
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return std::nullopt;
  auto entry = platforms->find(platform_key());
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  auto url = text_field(*entry, "url");
  auto sig = text_field(*entry, "signature");
  // An empty signature counts as no package, so update_check answers self_update false and
  // update_install stops before any download.
  if (!url || !sig || sig->empty()) return std::nullopt;
  return std::make_pair(*url, *sig);
}

// Whether a new file can be made beside the program (tried, not guessed from the mode bits: a
// read-only mount, or a folder of the system's packages, says no to root too).
bool folder_writable(const fs::path& program) {
  if (program.empty()) return false;
  return files::TempFile::create(program.parent_path(), ".morrowvane-probe-").ok();
}

// A tar header's octal number.
std::optional<std::uint64_t> octal(const char* p, std::size_t n) {
  // Leading spaces and NULs are padding, and the first byte that is not an octal digit ends the
  // number. "00000001750" gives 1000; a field without digits gives nothing rather than 0, so it
  // cannot pass for an empty file.
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    // The next digit shifts v left by three bits. Above 2^61 - 1 the top bits would fall off and a
    // huge size would turn into a small one, so the field is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    v = (v << 3) | static_cast<std::uint64_t>(p[i] - '0');
    any = true;
  }
  return any ? std::optional<std::uint64_t>(v) : std::nullopt;
}

// A read may return fewer bytes than asked or be interrupted by a signal, so it is repeated until
// n bytes are in. The end of the file before that is an error, not a short result.
Status read_exact(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(ErrorCode::io, os_error_text(errno));
    if (got == 0) return fail(ErrorCode::invalid, "the package ends early");
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// What an install that was killed left beside the program: its download and the members it had
// not renamed yet. Only one install runs at a time (the flag, and one program per data folder).
void sweep_leftovers(const fs::path& folder) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // These two patterns match the temporary names given in update_install and install_package,
    // such as ".morrowvane-update-" plus a suffix, or ".x.so.new-" plus a suffix. A change to
    // those names must be made here as well.
    const bool download = name.rfind(".morrowvane-update-", 0) == 0;
    const bool member = name.size() > 1 && name[0] == '.' && name.find(".new-") != std::string::npos;
    std::error_code ignored;
    // Only regular files go, and a removal that fails is passed over: a leftover does not stop the
    // new install.
    if ((download || member) && it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
  }
}

}  // namespace

std::string platform_key() { return "linux-x86_64"; }

std::optional<Version> version_parse(std::string_view text) {
  std::string_view s = trim_space(text);
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  Version v;
  // The mark is noted before the suffix is cut off, since the numbers alone no longer show it:
  // "v1.2.3-beta" becomes 1, 2, 3 with pre set.
  v.pre = s.find('-') != std::string_view::npos;
  s = s.substr(0, s.find('-'));
  s = s.substr(0, s.find('+'));
  std::uint64_t parts[3] = {0, 0, 0};
  std::size_t count = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t dot = s.find('.', at);
    const std::string_view piece = s.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (count == 3 || piece.empty()) return std::nullopt;
    for (char c : piece)
      if (c < '0' || c > '9') return std::nullopt;
    // Only digits get this far, so a failure here means a number too large for 64 bits.
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), parts[count]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++count;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

bool version_newer(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.patch != b.patch) return a.patch > b.patch;
  // The text of a pre-release is not kept, so of 1.2.3-beta and 1.2.3-rc neither is newer, while
  // 1.2.3 is newer than both. Equal versions give false either way round.
  return b.pre && !a.pre;
}

// ---- minisign ---------------------------------------------------------------------------------

namespace minisign {

Result<PublicKey> parse_public_key(std::string_view text_or_base64) {
  auto lines = minisign_lines(text_or_base64);
  if (!lines) return fail(ErrorCode::invalid, "The update key is unreadable: " + lines.error() + ".");
  if (lines->size() < 2) return fail(ErrorCode::invalid, "The update key is unreadable: it has no key line.");
  auto raw = base64_decode((*lines)[1]);
  // The key line holds 42 bytes: a two-letter mark, 8 bytes of key id and 32 of key. The exact
  // size test keeps the copies from fixed offsets below within bounds.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
    return fail(ErrorCode::invalid, "The update key is unreadable: not an Ed25519 minisign key.");
  PublicKey k{};
  std::memcpy(k.key_id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

Result<Signature> parse_signature(std::string_view text_or_base64) {
  auto lines = minisign_lines(text_or_base64);
  if (!lines) return fail(ErrorCode::invalid, "The signature is unreadable: " + lines.error() + ".");
  if (lines->size() < 4) return fail(ErrorCode::invalid, "The signature is unreadable: lines are missing.");
  auto raw = base64_decode((*lines)[1]);
  constexpr std::string_view kTrusted = "trusted comment: ";
  auto global = base64_decode((*lines)[3]);
  // The file's signature is 74 bytes: mark 2, key id 8, signature 64. The two accepted marks
  // differ only in the case of the second letter, and that letter decides below how the file is
  // verified.
  if (!raw || raw->size() != 74 || !(raw->compare(0, 2, "ED") == 0 || raw->compare(0, 2, "Ed") == 0) ||
      (*lines)[2].rfind(kTrusted, 0) != 0 || !global || global->size() != 64)
    return fail(ErrorCode::invalid, "The signature is unreadable: not a minisign signature.");
  Signature s{};
  s.prehashed = raw->compare(0, 2, "ED") == 0;
  std::memcpy(s.key_id, raw->data() + 2, 8);
  std::memcpy(s.sig, raw->data() + 10, 64);
  s.trusted_comment = (*lines)[2].substr(kTrusted.size());
  std::memcpy(s.global_sig, global->data(), 64);
  return s;
}

Status verify_file(const fs::path& file, const PublicKey& key, const Signature& sig) {
  // sodium_init may be called again and then returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return fail(ErrorCode::other, "The signature check could not start.");
  // The id is only a label that tells a wrong key apart with its own message; the proof is in the
  // two Ed25519 checks below.
  if (std::memcmp(key.key_id, sig.key_id, 8) != 0)
    return fail(ErrorCode::refused, "the package was signed with another key");
  auto opened = files::open_regular(file);
  if (!opened) return fail(ErrorCode::io, opened.error());
  const int fd = *opened;
  std::vector<unsigned char> buf(std::size_t{1} << 20);
  bool ok = false;
  if (sig.prehashed) {
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, crypto_generichash_BYTES_MAX);
    ssize_t n = 0;
    // An interrupted read goes round again, so the loop ends with n at 0 for the end of the file
    // or below 0 for a real error.
    while ((n = ::read(fd, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) crypto_generichash_update(&h, buf.data(), static_cast<std::size_t>(n));
    // Saved at once because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (n < 0) return fail(ErrorCode::io, os_error_text(e));
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&h, digest, sizeof digest);
    ok = crypto_sign_verify_detached(sig.sig, digest, sizeof digest, key.key) == 0;
  } else {
    // The old form signs the file itself: it must be read whole.
    ::close(fd);
    auto bytes = files::read_file(file, std::size_t{512} << 20);
    if (!bytes) return std::move(bytes).take_error();
    ok = crypto_sign_verify_detached(sig.sig, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(),
                                     key.key) == 0;
  }
  if (!ok) return fail(ErrorCode::refused, "the package's signature does not match it");
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // label, which is why parse_signature strips the label. It ties the comment, and so the version
  // named in it, to this very signature.
  std::string global(reinterpret_cast<const char*>(sig.sig), 64);
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_sig, reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key) != 0)
    return fail(ErrorCode::refused, "the signature's trusted comment was changed");
  return {};
}

}  // namespace minisign

// ---- the updater ------------------------------------------------------------------------------

std::shared_ptr<UpdateState> update_state(app::AppState& state) {
  return state.parts.get_or_manage<UpdateState>([] { return std::make_shared<UpdateState>(); });
}

void configure(app::AppState& state, Config config) {
  auto us = update_state(state);
  std::lock_guard lk(us->m);
  us->config = std::move(config);
}

Result<json::Ordered> update_check(app::AppState& state) {
  const Config c = config_of(*update_state(state));
  auto feed = read_feed(state, c);
  if (!feed) {
    state.activity_log("warn", kSource, feed.error());
    return std::move(feed).take_error();
  }
  const bool available = version_newer(feed->parsed, *version_parse(c.running));
  const json::Ordered& doc = feed->doc;
  // A field that is missing or not text becomes null, so the answer holds the same keys whatever
  // the feed leaves out.
  auto opt = [&](const char* key) {
    auto t = text_field(doc, key);
    return t ? json::Ordered(*t) : json::Ordered(nullptr);
  };
  json::Ordered o = json::Ordered::object();
  o["available"] = available;
  o["current"] = c.running;
  o["version"] = feed->version;
  o["notes"] = opt("notes");
  o["pub_date"] = opt("pub_date");
  // A build without a readable signing key can check but never install: it offers the download page only.
  o["self_update"] =
      package_of(doc).has_value() && folder_writable(c.program) && minisign::parse_public_key(c.public_key).ok();
  o["download_page"] = text_field(doc, "download_page").value_or(c.server + "/vesk/");
  if (available) {
    state.activity_log("info", kSource, "Update available: " + feed->version + " (running " + c.running + ")");
    state.update_version.with([&](std::optional<std::string>& v) { v = feed->version; });
  } else {
    state.activity_log("info", kSource, "Up to date (" + c.running + ")");
    // A finished check sets or clears the remembered version; a failed one has returned earlier
    // and leaves the former value in place.
    state.update_version.with([](std::optional<std::string>& v) { v.reset(); });
  }
  {
    // The callback is copied under the lock and called after it is released, so it may itself use
    // functions that take the same mutex.
    std::function<void(std::optional<std::string>)> tell;
    {
      auto us = update_state(state);
      std::lock_guard lk(us->m);
      tell = us->on_version;
    }
    if (tell) tell(available ? std::optional<std::string>(feed->version) : std::nullopt);
  }

  return o;
}

Status update_install(app::AppState& state, const app::ChannelPtr& events) {
  auto us = update_state(state);
  // exchange sets the flag and returns its former value in one step, so of two calls at once only
  // one goes on.
  if (us->installing.exchange(true)) return fail(ErrorCode::refused, kAlreadyInstalling);
  // Declared after the test above, so a refused call does not clear the flag of the install still
  // running. Each later return clears it.
  struct Clear {
    std::atomic<bool>& f;
    ~Clear() { f.store(false); }
  } clear{us->installing};
  const Config c = config_of(*us);
  auto send = [&](json::Ordered ev) {
    if (events) events->send(ev);
  };

  auto feed = read_feed(state, c);
  if (!feed) return fail(feed.code(), "Update check failed: " + feed.error());
  if (!version_newer(feed->parsed, *version_parse(c.running))) return fail(ErrorCode::refused, "Already up to date.");
  auto package = package_of(feed->doc);
  auto failed = [](const std::string& why) { return fail(ErrorCode::other, "Update failed: " + why); };
  if (!package) return failed("the update feed offers no package for " + platform_key() + ".");
  if (c.program.empty() || !folder_writable(c.program))
    return failed("the folder " + c.program.parent_path().string() + " cannot be written.");
  auto key = minisign::parse_public_key(c.public_key);
  if (!key) return failed(key.error());
  auto sig = minisign::parse_signature(package->second);
  if (!sig) return failed(sig.error());
  // The signed comment, not the unsigned feed, says which version this is.
  const std::string expected = "morrowvane " + platform_key() + " ";
  const std::string& tc = sig->trusted_comment;
  // "morrowvane linux-x86_64 1.4.0" leaves "1.4.0"; a comment for another program or platform
  // leaves nothing and is refused below.
  const std::string signed_version = tc.rfind(expected, 0) == 0 ? tc.substr(expected.size()) : std::string();
  auto signed_parsed = version_parse(signed_version);
  const auto same = [](const Version& a, const Version& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch && a.pre == b.pre;
  };
  // Parsed values are compared, so "v1.4.0" and "1.4.0" agree. The comment itself is not verified
  // yet: this saves a pointless download, and verify_file later proves the comment before anything
  // is replaced.
  if (signed_version.empty() || !signed_parsed || !same(*signed_parsed, feed->parsed))
    return failed("the package is signed for \"" + tc + "\", not for morrowvane " + platform_key() + " " +
                  feed->version + ".");

  // This must come before the new download file is created, as that file's name matches the sweep
  // too.
  sweep_leftovers(c.program.parent_path());
  auto file = files::TempFile::create(c.program.parent_path(), ".morrowvane-update-");
  if (!file) return failed("could not create the download file: " + file.error());
  std::uint64_t downloaded = 0;
  json::Ordered total = nullptr;
  std::optional<Error> write_error;
  http::Request req;
  req.url = package->first;
  req.head_timeout = c.head_timeout;
  req.idle_timeout = c.idle_timeout;
  req.on_head = [&](const http::Head& h) {
    if (const std::string* len = h.header("content-length")) {
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
      // The total stays null when the header is absent or not wholly a number, and the progress
      // events then carry null.
      if (ec == std::errc() && end == len->data() + len->size()) total = n;
    }
    return http::Flow::proceed;
  };
  req.on_body = [&](std::string_view bytes) {
    if (auto w = file->write(bytes); !w) {
      // The error is kept outside the callback because stopping the transfer tells the caller only
      // that it stopped, not why.
      write_error = w.failure();
      return http::Flow::stop;
    }
    downloaded += bytes.size();
    json::Ordered ev = json::Ordered::object();
    ev["type"] = "progress";
    ev["downloaded"] = downloaded;
    ev["total"] = total;
    send(ev);
    return http::Flow::proceed;
  };
  auto r = client_of(state, c).send(req);
  // Tested first: a failed write also stops the transfer, and the later tests would report it less
  // exactly.
  if (write_error) return failed("could not write the download: " + write_error->text);
  if (!r) return failed(r.error());
  if (r->status < 200 || r->status > 299)
    return failed("the package download answered " + ollama::status_text(r->status) + ".");
  if (r->stopped) return failed("the download ended early.");
  // The file is synced before verify_file and install_package open it again by its path.
  if (auto s = file->sync(); !s) return failed(s.error());
  send(json::Ordered{{"type", "installing"}});

  if (!signed_parsed || !version_newer(*signed_parsed, *version_parse(c.running)))
    return failed("the signed version " + signed_version + " is not newer than " + c.running + ".");
  // Up to here no installed file has been touched, so a package that fails the check leaves the
  // program as it was.
  if (auto v = minisign::verify_file(file->path(), *key, *sig); !v) return failed(v.error() + ".");
  if (auto s = install_package(file->path(), c.program.parent_path()); !s) return failed(s.error());
  state.activity_log("info", kSource, "Installed " + feed->version + "; restart to finish");
  send(json::Ordered{{"type", "done"}});
  return {};
}

std::string working_question(const app::AppHandlePtr& app) {
  // Without an application handle or run state the count is 0, and the empty answer means there is
  // nothing to ask.
  auto live = app ? app->state<runs::LiveRuns>() : nullptr;
  const std::size_t n = live ? cut_off::working_runs(*live) : 0;
  if (n == 0) return {};
  if (n == 1) return "1 agent is working. Quit and stop it? (It can resume next launch.)";
  return std::to_string(n) + " agents are working. Quit and stop them? (They can resume next launch.)";
}

void update_restart(app::AppState& state) {
  auto us = update_state(state);
  std::function<void()> quit;
  std::function<void(const std::string&, const std::string&, const std::string&)> ask;
  std::string question;
  {
    std::lock_guard lk(us->m);
    quit = us->quit;
    ask = us->ask;
    // This one runs while the mutex is held, so it must not call anything that locks it again,
    // such as update_check or configure. quit and ask are copied and called after the lock is
    // gone.
    if (us->quit_question) question = us->quit_question();
  }
  if (question.empty()) {
    // The flag is set before quit, so it is already visible when the event loop ends.
    us->restart_requested.store(true);
    if (quit) quit();
    return;
  }
  const std::string from = "Quit and stop";
  // Turns the quit question into a restart question: "Quit and stop it?" becomes "Restart and stop
  // it?". A question without that phrase is shown unchanged.
  if (auto at = question.find(from); at != std::string::npos) question.replace(at, from.size(), "Restart and stop");
  if (ask) ask("Restart Morrowvane?", question, "Restart and stop");
}

// Works in two passes: every member is first written in full to a temporary file, then all are
// renamed. A damaged archive or a full disk during the first pass therefore leaves the installed
// files as they were.
Status install_package(const fs::path& package, const fs::path& folder) {
  auto opened = files::open_regular(package);
  if (!opened) return fail(ErrorCode::io, "could not read the package: " + opened.error());
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct Member {
    std::string name;
    files::TempFile file;
  };
  std::vector<Member> members;
  bool program = false;
  std::vector<char> buf(std::size_t{1} << 20);
  while (true) {
    char h[512];
    if (auto s = read_exact(fd, h, sizeof h); !s) return fail(ErrorCode::invalid, "the package is not a whole archive");
    // Reading stops at the first block of zeros. An archive that runs out before one fails in the
    // read above, so a cut-off package is not taken as complete.
    if (std::all_of(h, h + 512, [](char c) { return c == '\0'; })) break;  // the end
    // A name that fills all 100 bytes has no closing NUL, hence the bounded length; the 155-byte
    // prefix is read likewise.
    std::string name(h, strnlen(h, 100));
    if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != '\0')
      name = std::string(h + 345, strnlen(h + 345, 155)) + "/" + name;
    if (name.rfind("./", 0) == 0) name.erase(0, 2);
    const auto size = octal(h + 124, 12);
    const char type = h[156];
    if (!size) return fail(ErrorCode::invalid, "the package is not a tar archive");
    const bool file_type = type == '0' || type == '\0';
    if (type == '5' && (name.empty() || name == "." || name == "./")) continue;  // the archive's own folder
    // No slash is allowed, so a member cannot land outside the folder or in a subfolder. The size
    // test means ".so" alone is no module name.
    const bool good_name = !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
                           (name == kProgramName || (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0));
    if (!file_type || !good_name)
      return fail(ErrorCode::invalid, "the package holds an unexpected entry \"" + name + "\"");
    // The temporary file lies in the target folder because rename works only within one file
    // system.
    auto out = files::TempFile::create(folder, "." + name + ".new-");
    if (!out) return fail(ErrorCode::io, "could not write beside the program: " + out.error());
    std::uint64_t left = *size;
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      if (auto s = read_exact(fd, buf.data(), n); !s)
        return fail(ErrorCode::invalid, "the package is not a whole archive");
      if (auto w = out->write(std::string_view(buf.data(), n)); !w) return fail(ErrorCode::io, w.error());
      left -= n;
    }
    // Tar data fills whole 512-byte blocks. A size of 1000 leaves 488 in the last block, so 24
    // bytes are skipped; 1024 needs none, which the outer remainder turns from 512 into 0.
    const std::uint64_t pad = (512 - (*size % 512)) % 512;
    if (pad) {
      if (auto s = read_exact(fd, buf.data(), pad); !s)
        return fail(ErrorCode::invalid, "the package is not a whole archive");
    }
    // The mode in the archive is not used: each member gets 0755, so the program can be executed.
    if (::fchmod(out->fd(), 0755) != 0) return fail(ErrorCode::io, os_error_text(errno));
    if (auto s = out->sync(); !s) return fail(ErrorCode::io, s.error());
    program = program || name == kProgramName;
    members.push_back({name, std::move(*out)});
  }
  if (!program) return fail(ErrorCode::invalid, "the package holds no program");
  // The modules first, the program last: a start in between finds the new modules beside the
  // old program only for the moment of the last rename.
  std::stable_partition(members.begin(), members.end(), [](const Member& m) { return m.name != kProgramName; });
  for (auto& m : members) {
    const fs::path target = folder / m.name;
    // Closed before the rename, so an error on closing is reported while the old file of that name
    // is still in place.
    if (auto s = m.file.close(); !s) return fail(ErrorCode::io, s.error());
    if (::rename(m.file.path().c_str(), target.c_str()) != 0)
      return fail(ErrorCode::io, "could not put " + target.string() + " in place: " + os_error_text(errno));
    m.file.release();
  }
  // Syncing the folder makes the new names last through a power loss. It is done where possible; a
  // failure does not undo a finished install.
  if (const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Descriptors are marked rather than closed, so they still work here if the exec fails.
std::string exec_restart(const fs::path& program, const std::vector<std::string>& argv) {
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  std::vector<char*> args;
  // The pointers refer to the caller's strings, so argv must stay unchanged until execv. An empty
  // argv falls back to the program's path as the first argument, and execv needs the closing null
  // pointer.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
  args.push_back(nullptr);
  ::execv(program.c_str(), args.data());
  // execv does not return on success, so reaching this line means it failed.
  return "Could not restart " + program.string() + ": " + os_error_text(errno);
}

}  // namespace mv::platform::updates
