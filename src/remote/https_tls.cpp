// The phone server's TLS configuration: the certificate chain and key, the TLS 1.2 suites, the
// protocols offered in the handshake.
#include <openssl/ssl.h>

#include <string_view>

#include "remote/internal/https_parts.hpp"

namespace mv::remote {

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

namespace {
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The server's preference: "h2", then "http/1.1"; a client that offers neither gets no protocol
// and speaks HTTP/1.1.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  for (const std::string_view want : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned i = 0; i < inlen;) {
      const unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string ssl_text(const boost::system::error_code& ec) {
  std::string t = ec.message();
  if (auto colon = t.find(" ("); colon != std::string::npos) t.resize(colon);
  return t;
}
}  // namespace

Result<std::shared_ptr<const TlsConfig>> TlsConfig::from_files(const std::filesystem::path& cert,
                                                               const std::filesystem::path& key) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  impl->ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                        ec);
  impl->ctx.use_certificate_chain_file(cert.string(), ec);
  if (ec) return fail(ErrorCode::invalid, ssl_text(ec));
  impl->ctx.use_private_key_file(key.string(), ssl::context::pem, ec);
  if (ec) return fail(ErrorCode::invalid, ssl_text(ec));
  SSL_CTX* native = impl->ctx.native_handle();
  if (SSL_CTX_check_private_key(native) != 1) return fail(ErrorCode::invalid, "the key does not match the certificate");
  // TLS 1.2 only with forward secrecy and authenticated encryption: ECDHE with AES-GCM or
  // ChaCha20-Poly1305. No static-RSA key exchange, no CBC, no SHA-1 MAC. TLS 1.3's own suites
  // are all of that kind and stay as OpenSSL has them.
  if (SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1)
    return fail(ErrorCode::invalid, "the TLS 1.2 cipher list was refused");
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, select_alpn, nullptr);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_SERVER);
  return std::shared_ptr<const TlsConfig>(new TlsConfig(std::move(impl)));
}

}  // namespace mv::remote
