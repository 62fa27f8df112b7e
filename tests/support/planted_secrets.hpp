#pragma once
// A project's files holding secrets as people write them (a vendor's token, an .env line, a
// config's password, a header in a script, a password on a command line), drawn at random at run
// time so that no source file holds one: for the tests that follow a project's text out through
// a tool, a diff or the phone and check that none of the values arrives.

#include <random>
#include <string>
#include <vector>

namespace mv::testing {

struct PlantedSecrets {
  std::vector<std::string> values;  // each must be gone wherever the text arrives
  std::string env;                  // an .env file
  std::string script;               // a deploy script
};

inline PlantedSecrets planted_secrets(unsigned seed = 20261228) {
  std::mt19937 rng(seed);
  const auto draw = [&](std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(alphabet[rng() % alphabet.size()]);
    return s;
  };
  constexpr std::string_view alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::string_view hex = "0123456789abcdef";
  PlantedSecrets p;
  const std::string stripe = "sk_live_" + draw(alnum, 24), app_key = draw(alnum, 31) + "7";
  const std::string db = draw(alnum, 17) + "3", okta = "00" + draw(alnum, 40), dd = draw(hex, 32);
  const std::string curl = draw(alnum, 13) + "5", mysql = draw(alnum, 11) + "9";
  p.values = {stripe, app_key, db, okta, dd, curl, mysql};
  p.env = "APP_NAME=shop\nSTRIPE_KEY=" + stripe + "\nAPP_KEY=" + app_key + "\nDB_PASSWORD=" + db + "\n";
  p.script = "#!/bin/sh\ncurl -H 'Authorization: SSWS " + okta + "' https://acme.okta.com/api/v1/users\n" +
             "curl -H 'DD-API-KEY: " + dd + "' https://api.datadoghq.com/api/v1/validate\n" + "curl -u deploy:" + curl +
             " https://registry.example.com/v2/\n" + "mysql -u root -p" + mysql + " shop < dump.sql\n";
  return p;
}

}  // namespace mv::testing
