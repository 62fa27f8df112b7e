#pragma once
// The secret store's credential store on Linux: the freedesktop Secret Service (gnome-keyring,
// KWallet's bridge, KeePassXC ...) through libsecret.
//
// An item is the Secret Service item whose attributes are
//     service = <service name>      (by default "Morrowvane Vesk Edition")
//     account = <item name>         (for example "secrets-v1")
// stored in the default collection (the login keyring) with the label "<service name>:
// <item name>". Items are matched by these two attributes alone, whatever schema wrote them, so
//     secret-tool lookup service "Morrowvane Vesk Edition" account secrets-v1
// reads the same item, and an item stored with `secret-tool store` under those attributes is
// read as ours. Items we write also carry xdg:schema = "org.morrowvane.Secret".
//
// There is no fallback: with no session bus, no Secret Service, or a keyring that stays locked,
// every call fails with the store's own error text. `open` fails with ErrorCode::unavailable
// whenever no Secret Service can be reached: no bus address (also when `dbus-launch` cannot
// start one), a bus that does not answer within 3 s, a bus without the service, and a libsecret
// (opened on first use, not linked) that cannot be opened, with the loader's sentence.

#include <string>

#include "providers/secret_backend.hpp"

namespace mv::providers::secrets {

// The Secret Service backend over libsecret, opened through loadable at the first use. Calls
// block on the session bus; any thread but the window's.
class LibsecretBackend final : public Backend {
 public:
  // service_name: the value of the `service` attribute of every item of this backend.
  explicit LibsecretBackend(std::string service_name);

  // See Backend; failures are sentences naming the keyring's reason.
  Status open(std::string_view item) override;
  Result<std::optional<std::string>> read(std::string_view item) override;
  Status write(std::string_view item, std::string_view secret) override;
  Status remove(std::string_view item) override;

  // Fixed at construction.
  const std::string& service_name() const { return service_; }

 private:
  // Fixed at construction.
  std::string service_;
};

}  // namespace mv::providers::secrets
