#include "shell/ssh_tunnel.h"

#include "shell/plain_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "platform/text.h"

namespace shell {

namespace {

using Json = nlohmann::json;

bool isSafeWord(const std::string& text) {
  if (text.empty() || text.front() == '-') return false;
  return std::none_of(text.begin(), text.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

std::optional<int> portOf(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  const auto port = value.get<long long>();
  if (port < 1 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

std::string textOf(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<SshAuth> authOf(const std::string& name) {
  if (name == "key") return SshAuth::key;
  if (name == "agent") return SshAuth::agent;
  if (name == "password") return SshAuth::password;
  return std::nullopt;
}

// "host:port", with brackets around an IPv6 address.
std::string hostAndPort(const std::string& host, int port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + std::to_string(port);
}

std::vector<std::string> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream stream{std::string(line)};
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

// The key type a blob names first: an SSH string (four bytes of length, then the text).
std::optional<std::string> blobType(const std::string& blob) {
  if (blob.size() < 4) return std::nullopt;
  const auto byte = [&blob](std::size_t i) { return static_cast<unsigned char>(blob[i]); };
  const std::size_t length = (std::size_t{byte(0)} << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
  if (length == 0 || length > blob.size() - 4) return std::nullopt;
  return blob.substr(4, length);
}

// The word after `prefix` on the line holding it ("No ED25519 host key" -> "ED25519").
std::optional<std::string> wordAfter(std::string_view text, std::string_view prefix) {
  const auto at = text.find(prefix);
  if (at == std::string_view::npos) return std::nullopt;
  const auto words = splitWords(text.substr(at + prefix.size(), text.find('\n', at) - at - prefix.size()));
  if (words.empty()) return std::nullopt;
  return words.front();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// ssh's last words that say something: its final line, warnings left out.
std::string lastWords(std::string_view errors) {
  const auto lines = linesOf(errors);
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (!line->empty() && !line->starts_with("Warning: Permanently added")) return std::string(*line);
  }
  return "ssh ended without a word";
}

// Does a key-type token of a line ("ssh-ed25519") fit ssh's word ("ED25519")?
bool keyTypeFits(std::string_view token, std::string_view messageKeyType) {
  const std::string type = keyscanType(messageKeyType);
  if (type == "ecdsa") return token.starts_with("ecdsa-sha2-");
  if (type == "ed25519-sk") return token == "sk-ssh-ed25519@openssh.com";
  if (type == "ecdsa-sk") return token == "sk-ecdsa-sha2-nistp256@openssh.com";
  return token == "ssh-" + type;
}

// ssh's line as part of our sentence: without its "ssh: " or "Warning: " and its full stop.
std::string plainWords(std::string detail) {
  for (const char* prefix : {"ssh: ", "Warning: "}) {
    if (detail.starts_with(prefix)) detail.erase(0, std::string_view(prefix).size());
  }
  while (!detail.empty() && (detail.back() == '.' || detail.back() == ' ')) detail.pop_back();
  return detail;
}

}  // namespace

Expected<TunnelTarget> tunnelTargetOf(std::string_view configText, std::string_view connectionId) {
  const Json config = Json::parse(configText, nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    return Expected<TunnelTarget>::failure("the saved settings cannot be read");
  }
  const auto databases = config.find("databases");
  if (databases == config.end() || !databases->is_array()) {
    return Expected<TunnelTarget>::failure("no saved connection has the id " + std::string(connectionId));
  }
  for (const Json& connection : *databases) {
    if (!connection.is_object() || textOf(connection, "id") != connectionId) continue;
    const auto ssh = connection.find("ssh");
    if (ssh == connection.end() || !ssh->is_object()) {
      return Expected<TunnelTarget>::failure("the saved connection does not go through SSH");
    }
    TunnelTarget target;
    target.connectionId = std::string(connectionId);
    target.sshHost = textOf(*ssh, "host");
    target.sshUser = textOf(*ssh, "user");
    target.databaseHost = textOf(connection, "host");
    const auto sshPort = ssh->contains("port") ? portOf((*ssh)["port"]) : std::optional<int>(22);
    const auto databasePort = connection.contains("port") ? portOf(connection["port"]) : std::nullopt;
    const auto auth = authOf(textOf(*ssh, "auth"));
    if (!isSafeWord(target.sshHost)) return Expected<TunnelTarget>::failure("the SSH host is missing or not a host name");
    if (!isSafeWord(target.sshUser)) return Expected<TunnelTarget>::failure("the SSH user is missing or not a user name");
    if (!sshPort) return Expected<TunnelTarget>::failure("the SSH port is not a port number");
    if (!auth) return Expected<TunnelTarget>::failure("the SSH login is not one of key, agent or password");
    if (!isSafeWord(target.databaseHost) || target.databaseHost.front() == '/') {
      return Expected<TunnelTarget>::failure("through SSH, the database host must be a host name or address as the bastion sees it");
    }
    if (!databasePort) return Expected<TunnelTarget>::failure("the database port is not a port number");
    target.sshPort = *sshPort;
    target.databasePort = *databasePort;
    target.auth = *auth;
    if (target.auth == SshAuth::key) {
      target.keyFile = textOf(*ssh, "keyFile");
      if (target.keyFile.empty() || target.keyFile.front() != '/') {
        return Expected<TunnelTarget>::failure("the SSH key file must be chosen (a full path)");
      }
    }
    return Expected<TunnelTarget>::success(std::move(target));
  }
  return Expected<TunnelTarget>::failure("no saved connection has the id " + std::string(connectionId));
}

std::vector<std::string> sshArguments(const TunnelTarget& target, int localPort, const SshPlaces& places) {
  std::string knownHosts = "UserKnownHostsFile=";
  for (const auto& file : places.knownHostsFiles) {
    if (knownHosts.back() != '=') knownHosts += ' ';
    knownHosts += "\"" + file.string() + "\"";
  }
  const std::string databaseHost =
      target.databaseHost.find(':') != std::string::npos ? "[" + target.databaseHost + "]" : target.databaseHost;
  std::vector<std::string> argv{
      places.ssh.string(), "-F", places.configFile ? places.configFile->string() : "none", "-N", "-T",
      // Never a question on a terminal, never a key accepted or learnt on its own.
      "-o", "StrictHostKeyChecking=yes", "-o", knownHosts, "-o", "UpdateHostKeys=no",
      "-o", "NumberOfPasswordPrompts=1",
      // A tunnel that cannot listen, or whose bastion stops answering, ends.
      "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3",
      "-o", "ConnectTimeout=15",
      // Our own process, whatever the user's configuration shares or forwards.
      "-o", "ControlMaster=no", "-o", "ControlPath=none", "-o", "PermitLocalCommand=no",
      "-o", "ForwardAgent=no", "-o", "ForwardX11=no"};
  switch (target.auth) {
    case SshAuth::key:
      argv.insert(argv.end(), {"-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-o",
                               "PreferredAuthentications=publickey", "-i", target.keyFile});
      break;
    case SshAuth::agent:
      argv.insert(argv.end(), {"-o", "PreferredAuthentications=publickey"});
      break;
    case SshAuth::password:
      argv.insert(argv.end(), {"-o", "PreferredAuthentications=password,keyboard-interactive", "-o",
                               "PubkeyAuthentication=no", "-o", "IdentityAgent=none"});
      break;
  }
  argv.insert(argv.end(), {"-L", "127.0.0.1:" + std::to_string(localPort) + ":" + databaseHost + ":" +
                                     std::to_string(target.databasePort),
                           "-p", std::to_string(target.sshPort), "-l", target.sshUser, "--", target.sshHost});
  return argv;
}

std::vector<std::string> sshEnvironment(const std::vector<std::string>& own, const TunnelTarget& target,
                                        const SshPlaces& places) {
  std::vector<std::string> environment;
  for (const auto& entry : own) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "SSH_ASKPASS" || name == "SSH_ASKPASS_REQUIRE") continue;
    if (name == "SSH_AUTH_SOCK" && target.auth != SshAuth::agent) continue;
    environment.push_back(entry);
  }
  environment.push_back("SSH_ASKPASS=" + places.askpass.string());
  environment.push_back("SSH_ASKPASS_REQUIRE=force");
  return environment;
}

std::string knownHostsName(const std::string& host, int port) {
  return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::optional<std::string> fingerprintOfKeyLine(std::string_view line) {
  const auto words = splitWords(line);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const auto blob = platform::fromBase64(words[i + 1]);
    if (!blob || blob->empty() || blobType(*blob) != words[i]) continue;
    std::string encoded = platform::base64(platform::sha256(*blob));
    encoded.erase(std::find(encoded.begin(), encoded.end(), '='), encoded.end());
    return "SHA256:" + encoded;
  }
  return std::nullopt;
}

std::string keyscanType(std::string_view messageKeyType) {
  std::string type(messageKeyType);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return type;
}

std::optional<std::string> knownHostsLineFrom(std::string_view keyscanOutput, std::string_view keyType,
                                              const std::string& name) {
  for (const auto line : linesOf(keyscanOutput)) {
    if (line.empty() || line.front() == '#') continue;
    const auto words = splitWords(line);
    if (words.size() < 3 || !keyTypeFits(words[1], keyType)) continue;
    if (!fingerprintOfKeyLine(line)) continue;
    return name + " " + words[1] + " " + words[2];
  }
  return std::nullopt;
}

SshFailure classifySshFailure(std::string_view errors) {
  SshFailure failure;
  failure.detail = lastWords(errors);
  using Kind = SshFailure::Kind;
  // "No ED25519 host key is known for [host]:port and you have requested strict checking."
  const auto unknownAt = errors.find(" host key is known for");
  const auto noAt = unknownAt == std::string_view::npos ? unknownAt : errors.rfind("No ", unknownAt);
  if (noAt != std::string_view::npos) {
    failure.kind = Kind::unknownHost;
    failure.keyType = std::string(errors.substr(noAt + 3, unknownAt - noAt - 3));
    return failure;
  }
  if (contains(errors, "REMOTE HOST IDENTIFICATION HAS CHANGED") || contains(errors, "has changed and you have requested strict checking")) {
    failure.kind = Kind::changedHostKey;
    failure.keyType = wordAfter(errors, "The fingerprint for the ").value_or("");
    const auto sentAt = errors.find("key sent by the remote host is");
    if (sentAt != std::string_view::npos) {
      const auto words = splitWords(errors.substr(sentAt + 30, 200));
      if (!words.empty() && words.front().starts_with("SHA256:")) {
        std::string fingerprint = words.front();
        if (fingerprint.back() == '.') fingerprint.pop_back();
        failure.offeredFingerprint = fingerprint;
      }
    }
    const auto offending = errors.find("Offending ");
    if (offending != std::string_view::npos) {
      const auto line = errors.substr(offending, errors.find('\n', offending) - offending);
      const auto in = line.find(" key in ");
      const auto colon = line.rfind(':');
      if (in != std::string_view::npos && colon != std::string_view::npos && colon > in) {
        failure.offendingFile = std::string(line.substr(in + 8, colon - in - 8));
        failure.offendingLine = std::atoi(std::string(line.substr(colon + 1)).c_str());
      }
    }
    return failure;
  }
  if (contains(errors, "Host key verification failed")) return failure;
  if (contains(errors, " not accessible: ") || contains(errors, "Load key ")) {
    failure.kind = Kind::keyFileUnreadable;
    if (contains(errors, "Permission denied (")) {
      const auto lines = linesOf(errors);
      const auto load = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
        return contains(l, " not accessible: ") || contains(l, "Load key ");
      });
      failure.detail = std::string(*load);
    }
    return failure;
  }
  if (contains(errors, "Permission denied (") || contains(errors, "Too many authentication failures")) {
    failure.kind = Kind::loginRefused;
    return failure;
  }
  if (contains(errors, "open failed: ")) {
    failure.kind = Kind::databaseUnreachable;
    const auto lines = linesOf(errors);
    const auto open = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return contains(l, "open failed: "); });
    failure.detail = std::string(open->substr(open->find("open failed: ") + 13));
    return failure;
  }
  if (contains(errors, "Could not request local forwarding") || contains(errors, "cannot listen to port") ||
      contains(errors, "Address already in use")) {
    failure.kind = Kind::forwardRefused;
    return failure;
  }
  for (const char* unreachable : {"Could not resolve hostname", "Connection refused", "Connection timed out",
                                  "No route to host", "Network is unreachable", "Connection closed by",
                                  "Connection reset by", "kex_exchange_identification"}) {
    if (contains(errors, unreachable)) {
      failure.kind = Kind::bastionUnreachable;
      return failure;
    }
  }
  return failure;
}

std::string tunnelFailureMessage(const SshFailure& failure, const TunnelTarget& target,
                                 const std::optional<std::string>& knownFingerprint) {
  const std::string bastion = "The bastion " + hostAndPort(target.sshHost, target.sshPort);
  const std::string database = hostAndPort(target.databaseHost, target.databasePort);
  const std::string detail = plainWords(failure.detail);
  using Kind = SshFailure::Kind;
  switch (failure.kind) {
    case Kind::unknownHost:
      return bastion + " is not known: its " + failure.keyType + " host key has not been accepted.";
    case Kind::changedHostKey: {
      std::string text = bastion + " offers a different host key than the one known for it";
      text += failure.offeredFingerprint.empty() ? "" : ": it now offers " + failure.offeredFingerprint;
      if (knownFingerprint) text += ", where " + failure.offendingFile + " knows " + *knownFingerprint;
      text += ". The connection was refused: someone may be listening in, or the server was set up anew. "
              "If the change is expected, remove the old key";
      text += failure.offendingFile.empty() ? "" : " from " + failure.offendingFile;
      text += " and connect again.";
      return text;
    }
    case Kind::loginRefused:
      return bastion + " refused the login of " + target.sshUser + ": wrong key, passphrase or password (" +
             detail + ").";
    case Kind::keyFileUnreadable:
      return "The SSH key file " + target.keyFile + " cannot be used: " + detail + ".";
    case Kind::bastionUnreachable:
      return bastion + " cannot be reached: " + detail + ".";
    case Kind::forwardRefused:
      return bastion + " did not open the tunnel: " + detail + ".";
    case Kind::databaseUnreachable:
      return bastion + " cannot reach the database at " + database + ": " + detail + ".";
    case Kind::other:
      break;
  }
  return "The SSH tunnel through " + hostAndPort(target.sshHost, target.sshPort) + " failed: " + detail + ".";
}

}  // namespace shell
