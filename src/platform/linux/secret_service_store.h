#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::linux_gtk {

// Secrets in the desktop's Secret Service (GNOME Keyring, KWallet) through
// libsecret, under this application's own schema. When no Secret Service
// answers, each call fails; nothing is ever written elsewhere.
class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string applicationId);
  void store(const std::string& name, const std::string& secret, Done done) override;
  void read(const std::string& name,
            std::function<void(std::optional<std::string>, std::optional<Failure>)> done) override;
  void remove(const std::string& name, Done done) override;
  void list(std::function<void(std::vector<std::string>, std::optional<Failure>)> done) override;

 private:
  std::string schemaName_;
  std::string label_;
};

}  // namespace platform::linux_gtk
