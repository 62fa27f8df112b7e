#pragma once
// A certificate authority that only one test trusts, and a server certificate it signed for
// 127.0.0.1, made with the openssl command in the test's own folder.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_home.hpp"

namespace mv::usage::testing {

struct TestCa {
  std::filesystem::path ca;    // the authority's certificate (what the client trusts)
  std::filesystem::path cert;  // the server's certificate
  std::filesystem::path key;   // the server's private key
};

inline TestCa make_test_ca(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  mv::testing::write_file(dir / "ca.cnf",
                          "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Morrowvane Test CA\n"
                          "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                          "subjectKeyIdentifier = hash\n"
                          "[srv]\nbasicConstraints = CA:FALSE\nsubjectAltName = IP:127.0.0.1\n"
                          "keyUsage = critical,digitalSignature\nextendedKeyUsage = serverAuth\n"
                          "authorityKeyIdentifier = keyid\n");
  const std::string d = "'" + dir.string() + "'";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string cmd =
      "cd " + d + " && openssl req -x509 -config ca.cnf -extensions ca" + ec +
      " -keyout ca.key -out ca.pem -days 2 && openssl req -new -config ca.cnf -subj /CN=127.0.0.1" + ec +
      " -keyout srv.key -out srv.csr && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -set_serial 2"
      " -days 2 -extfile ca.cnf -extensions srv -out srv.pem";
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed: " + cmd);
  return TestCa{dir / "ca.pem", dir / "srv.pem", dir / "srv.key"};
}

}  // namespace mv::usage::testing
