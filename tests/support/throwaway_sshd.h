#pragma once

// Debian's OpenSSH server on 127.0.0.1 for tests and benchmarks: a free port,
// a throw-away configuration and host key in the given folder, and the keys
// it lets in. The current user (root in CI) logs in with a key, or with a
// password checked by a PAM stack of the test's own (pam_wrapper's pam_matrix
// against a password file), so that the machine's accounts are never touched.
// It can also know host names that nothing else on the machine resolves
// (nss_wrapper's hosts file), as a bastion knows its private network.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace testing_support {

// An ed25519 key pair at `path` and `path`.pub, its private half encrypted
// with `passphrase` unless that is empty.
void makeSshKey(const std::filesystem::path& path, const std::string& passphrase);

// The name of the user this process runs as: the one the server lets in.
std::string currentUserName();

// "SHA256:..." of a public key file, as ssh-keygen prints it.
std::string sshFingerprint(const std::filesystem::path& publicKey);

struct SshdOptions {
  // When not empty, the current user may also log in with this password.
  std::string password;
  // Host names and the addresses only this server resolves them to.
  std::vector<std::pair<std::string, std::string>> privateHosts;
};

class ThrowAwaySshd {
 public:
  // Makes a host key and starts the server, which lets in the public keys
  // whose private halves are `authorisedKeys` (made with makeSshKey).
  ThrowAwaySshd(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& authorisedKeys,
                const SshdOptions& options = {});
  ~ThrowAwaySshd();
  ThrowAwaySshd(const ThrowAwaySshd&) = delete;
  ThrowAwaySshd& operator=(const ThrowAwaySshd&) = delete;

  int port() const { return port_; }
  std::filesystem::path hostPublicKey() const { return folder_ / "host_key.pub"; }
  // A known-hosts line for this server with the public key in `publicKey` (its own by default).
  std::string knownHostsLine(const std::filesystem::path& publicKey) const;
  std::string knownHostsLine() const { return knownHostsLine(hostPublicKey()); }

 private:
  std::filesystem::path folder_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

}  // namespace testing_support
