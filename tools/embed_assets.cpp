// Build tool: embeds the built front end (web/dist) into the program as a C++ source file.
// Every file is stored Brotli-compressed, and gzip-compressed beside it for clients without Brotli,
// with its path, content type and SHA-256; the SHA-256
// of each inline <script> of the HTML files is listed too, so the content-security policy can
// allow exactly those scripts and no other inline code.
//
// Usage: embed_assets <dist folder> <fallback folder> <output .cpp> [<shell folder>]
// When the dist folder has no index.html, the fallback folder's files are embedded instead and
// the table says that the front end is not built. The shell folder's files (the program's own,
// such as browser mode's bridge script) are embedded in both cases.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <zlib.h>
#include <openssl/evp.h>

#include "webassets/mime.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string sha256_raw(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
    throw std::runtime_error("SHA-256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hex(const std::string& raw) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string compress(const std::string& data, bool text) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(data.size());
  if (out_size == 0) out_size = data.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("Brotli compression failed");
  out.resize(out_size);
  return out;
}

// A gzip member (RFC 1952) at zlib's best compression, as `gzip -9` writes it.
std::string gzip(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip compression failed");
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("gzip compression failed");
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The bodies of the inline <script> elements of one HTML text (elements without a src).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after = pos + 7;
    if (after < low.size() && low[after] != '>' && low[after] != ' ' && low[after] != '\t' &&
        low[after] != '\n' && low[after] != '\r' && low[after] != '/') {
      pos = after;
      continue;
    }
    const std::size_t tag_end = low.find('>', after);
    if (tag_end == std::string::npos) break;
    const std::string attrs = low.substr(after, tag_end - after);
    bool has_src = false;
    for (std::size_t a = attrs.find("src"); a != std::string::npos; a = attrs.find("src", a + 3)) {
      const bool word_start = a == 0 || attrs[a - 1] == ' ' || attrs[a - 1] == '\t' ||
                              attrs[a - 1] == '\n' || attrs[a - 1] == '\r';
      std::size_t b = a + 3;
      while (b < attrs.size() && (attrs[b] == ' ' || attrs[b] == '\t')) ++b;
      if (word_start && b < attrs.size() && attrs[b] == '=') has_src = true;
    }
    const std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) break;
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

bool is_text_type(std::string_view mime) {
  return mime.starts_with("text/") || mime.find("json") != std::string_view::npos ||
         mime.find("svg") != std::string_view::npos;
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  int col = 0;
  for (unsigned char c : bytes) {
    out << static_cast<unsigned>(c) << ',';
    if (++col == 40) {
      out << '\n';
      col = 0;
    }
  }
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: embed_assets <dist folder> <fallback folder> <output .cpp> [<shell folder>]\n";
    return 2;
  }
  try {
    const fs::path dist = argv[1];
    const fs::path fallback = argv[2];
    const fs::path output = argv[3];
    const bool built = fs::is_regular_file(dist / "index.html");
    const fs::path root = built ? dist : fallback;

    std::vector<std::pair<std::string, fs::path>> files;
    auto add_folder = [&](const fs::path& folder) {
      for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator();
           ++it) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        files.emplace_back("/" + fs::relative(it->path(), folder).generic_string(), it->path());
      }
    };
    add_folder(root);
    if (argc == 5) add_folder(argv[4]);
    std::sort(files.begin(), files.end());
    for (std::size_t i = 1; i < files.size(); ++i)
      if (files[i].first == files[i - 1].first)
        throw std::runtime_error(files[i].first + " is both a front-end file and one of the program's own");

    std::ostringstream out;
    out << "// Generated by tools/embed_assets from " << (built ? "the built front end" : "the built-in page")
        << "; do not edit.\n#include \"webassets/internal/table.hpp\"\n\nnamespace mv::webassets::generated {\n\n";
    std::vector<std::string> rows;
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string data = read_all(files[i].second);
      const std::string_view mime = mv::webassets::mime_type(files[i].first);
      const std::string br = compress(data, is_text_type(mime));
      out << "static const unsigned char d" << i << "[] = {\n";
      write_bytes(out, br);
      out << "};\nstatic const unsigned char g" << i << "[] = {\n";
      write_bytes(out, gzip(data));
      out << "};\n";
      rows.push_back("{" + cpp_string(files[i].first) + ", " + cpp_string(std::string(mime)) + ", " +
                     cpp_string("\"" + hex(sha256_raw(data)) + "\"") + ", d" + std::to_string(i) +
                     ", sizeof d" + std::to_string(i) + ", g" + std::to_string(i) + ", sizeof g" +
                     std::to_string(i) + ", " + std::to_string(data.size()) + "u}");
      if (mime.starts_with("text/html")) {
        for (const auto& script : inline_scripts(data)) {
          std::string h = "'sha256-" + base64(sha256_raw(script)) + "'";
          if (std::find(hashes.begin(), hashes.end(), h) == hashes.end()) hashes.push_back(h);
        }
      }
    }
    out << "\nconst RawEntry kEntries[] = {\n";
    for (const auto& r : rows) out << "    " << r << ",\n";
    if (rows.empty()) out << "    {\"\", \"\", \"\", nullptr, 0, nullptr, 0, 0},\n";
    out << "};\nconst std::size_t kEntryCount = " << rows.size() << ";\n\n";
    out << "const char* const kInlineScriptHashes[] = {\n";
    for (const auto& h : hashes) out << "    " << cpp_string(h) << ",\n";
    out << "    nullptr};\nconst std::size_t kInlineScriptHashCount = " << hashes.size() << ";\n\n";
    out << "const bool kFrontEndBuilt = " << (built ? "true" : "false") << ";\n\n";
    out << "}  // namespace mv::webassets::generated\n";

    const std::string text = out.str();
    const fs::path tmp = output.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << text;
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
