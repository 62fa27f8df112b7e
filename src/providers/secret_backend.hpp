#pragma once
// The credential store under the secret store: items named by an item name under one service
// name, each holding one secret text. Two implementations: the system's Secret Service
// (secret_backend_libsecret.hpp) and an in-memory one with scripted failures for tests
// (secret_backend_fake.hpp).
//
// Every error text is the credential store's own description of the fault; the secret store puts
// it into its messages. It never contains a secret.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace mv::providers::secrets {

// Where the secrets live: the Secret Service, or a fake in tests. Called by SecretStore under its
// lock, from any thread.
class Backend {
 public:
  virtual ~Backend() = default;

  // Reaches the credential store before an item is used; fails when there is no store to talk
  // to (no session bus, no Secret Service answering).
  virtual Status open(std::string_view item) = 0;

  // The item's secret text, or nullopt when no such item exists. An item that exists but cannot
  // be read (a locked keyring, for one) is a failure, never nullopt.
  virtual Result<std::optional<std::string>> read(std::string_view item) = 0;

  // Writes the item's secret text, creating the item or replacing its text.
  virtual Status write(std::string_view item, std::string_view secret) = 0;

  // Deletes the item; a missing item counts as deleted.
  virtual Status remove(std::string_view item) = 0;
};

}  // namespace mv::providers::secrets
