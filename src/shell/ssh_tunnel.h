#pragma once

// What a tunnel through a bastion is made of, without running anything: the
// saved connection it may reach, the OpenSSH client's arguments and
// environment, host-key lines and fingerprints, and ssh's complaints read
// into kinds with a sentence each. The tunnel service runs the programs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/permissions.h"

namespace shell {

enum class SshAuth { key, agent, password };

// A saved connection's way through its bastion to its database.
struct TunnelTarget {
  std::string connectionId;
  std::string sshHost;
  int sshPort = 22;
  std::string sshUser;
  SshAuth auth = SshAuth::key;
  std::string keyFile;  // with SshAuth::key
  std::string databaseHost;  // as the bastion names it
  int databasePort = 5432;

  bool operator==(const TunnelTarget&) const = default;
};

// The target of the connection `connectionId` in config.json's text: only a
// saved connection with an "ssh" block has one, so the page can open a
// tunnel to nothing else.
Expected<TunnelTarget> tunnelTargetOf(std::string_view configText, std::string_view connectionId);

// Where the programs and files of a tunnel are.
struct SshPlaces {
  std::filesystem::path ssh = "/usr/bin/ssh";
  std::filesystem::path askpass;  // reads the secret from its standard input
  // Checked in this order; the last is the app's own, where accepted keys go.
  std::vector<std::filesystem::path> knownHostsFiles;
  // The user's ~/.ssh/config, or nothing to read none.
  std::optional<std::filesystem::path> configFile;
};

// `ssh -N -L 127.0.0.1:<localPort>:<database>`: host keys checked strictly
// against the known-hosts files, no prompt but our askpass, one try of the
// secret, and an exit when the forward cannot be made or the bastion stops
// answering.
std::vector<std::string> sshArguments(const TunnelTarget& target, int localPort, const SshPlaces& places);

// ssh's environment: ours, with the askpass forced for every question and the
// agent's socket kept only for agent logins.
std::vector<std::string> sshEnvironment(const std::vector<std::string>& own, const TunnelTarget& target,
                                        const SshPlaces& places);

// The name a known-hosts line gives the bastion: "host", or "[host]:port" off port 22.
std::string knownHostsName(const std::string& host, int port);

// "SHA256:..." of a public key given as a known-hosts or ssh-keyscan line
// ("name type base64 ..."), or nothing when the line holds no key.
std::optional<std::string> fingerprintOfKeyLine(std::string_view line);

// The key type as a known-hosts line and ssh-keyscan's -t name it from the
// word ssh's messages use ("ED25519" -> "ed25519").
std::string keyscanType(std::string_view messageKeyType);

// The first line of ssh-keyscan's output whose key has type `keyType` (its
// messages' word), renamed to `name`; nothing when there is none.
std::optional<std::string> knownHostsLineFrom(std::string_view keyscanOutput, std::string_view keyType,
                                              const std::string& name);

struct SshFailure {
  enum class Kind {
    unknownHost,       // no known key for the bastion: the user is asked
    changedHostKey,    // refused, never accepted
    loginRefused,      // wrong key, passphrase, password or user
    keyFileUnreadable,
    bastionUnreachable,
    forwardRefused,    // the local port was taken in the meantime, or forwarding is off
    databaseUnreachable,
    other,
  };
  Kind kind = Kind::other;
  std::string keyType;             // unknownHost, changedHostKey: ssh's word ("ED25519")
  std::string offeredFingerprint;  // changedHostKey
  std::string offendingFile;       // changedHostKey: the known-hosts file and line holding the old key
  int offendingLine = 0;
  std::string detail;              // ssh's last words
};

// Reads what ssh wrote on its standard error before it gave up.
SshFailure classifySshFailure(std::string_view errors);

// The sentence the user reads. `knownFingerprint` is the old key's, for a changed key.
std::string tunnelFailureMessage(const SshFailure& failure, const TunnelTarget& target,
                                 const std::optional<std::string>& knownFingerprint = std::nullopt);

}  // namespace shell
