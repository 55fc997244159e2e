#include "throwaway_sshd.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A port the system picks on 127.0.0.1, free a moment ago.
int freeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// sshd's PAM stack ("sshd") and pam_matrix's password file in `folder`, and
// the variables that make sshd read them: pam_wrapper, preloaded, reads
// service files from a folder of our own instead of /etc/pam.d.
Environment passwordLogins(const fs::path& folder, const std::string& password) {
  // pam_matrix's file separates its fields with colons and has no escape.
  if (password.find_first_of(":\n") != std::string::npos) throw std::invalid_argument("a test password without ':'");
  fs::create_directories(folder / "pam.d");
  std::string stack;
  for (const char* kind : {"auth", "account", "password", "session"}) {
    stack += std::string(kind) + " required " PAM_MATRIX_MODULE "\n";
  }
  std::ofstream(folder / "pam.d" / "sshd") << stack;
  std::ofstream(folder / "pam.d" / "other") << stack;
  std::ofstream(folder / "passdb") << currentUserName() << ':' << password << ":sshd\n";
  return {{"PAM_WRAPPER", "1"},
          {"PAM_WRAPPER_SERVICE_DIR", (folder / "pam.d").string()},
          {"PAM_MATRIX_PASSWD", (folder / "passdb").string()}};
}

// The server's environment: the preloaded wrappers its options need.
Environment sshdEnvironment(const fs::path& folder, const SshdOptions& options) {
  Environment extra;
  std::string preload;
  if (!options.password.empty()) {
    extra = passwordLogins(folder, options.password);
    preload = PAM_WRAPPER_LIBRARY;
  }
  if (!options.privateHosts.empty()) {
    std::ofstream hosts(folder / "private_hosts");
    for (const auto& [name, address] : options.privateHosts) hosts << address << ' ' << name << '\n';
    extra["NSS_WRAPPER_HOSTS"] = (folder / "private_hosts").string();
    preload += std::string(preload.empty() ? "" : ":") + NSS_WRAPPER_LIBRARY;
  }
  if (!preload.empty()) extra["LD_PRELOAD"] = preload;
  return minimalEnvironment(extra);
}

}  // namespace

std::string currentUserName() {
  const passwd* entry = getpwuid(geteuid());
  if (entry == nullptr) throw std::runtime_error("the current user has no name");
  return entry->pw_name;
}

void makeSshKey(const fs::path& path, const std::string& passphrase) {
  fs::remove(path);
  fs::remove(path.string() + ".pub");
  const Finished made = run(toolPath("ssh-keygen"), minimalEnvironment(),
                            {"-q", "-t", "ed25519", "-N", passphrase, "-C", "", "-f", path.string()});
  if (made.exitCode != 0) throw std::runtime_error("ssh-keygen failed: " + made.err);
}

std::string sshFingerprint(const fs::path& publicKey) {
  const Finished listed = run(toolPath("ssh-keygen"), minimalEnvironment(), {"-l", "-f", publicKey.string()});
  const auto start = listed.out.find("SHA256:");
  if (start == std::string::npos) throw std::runtime_error("ssh-keygen gave no fingerprint: " + listed.err);
  return listed.out.substr(start, listed.out.find(' ', start) - start);
}

ThrowAwaySshd::ThrowAwaySshd(const fs::path& folder, const std::vector<fs::path>& authorisedKeys,
                             const SshdOptions& options)
    : folder_(folder) {
  makeSshKey(folder / "host_key", "");
  std::string authorised;
  for (const auto& key : authorisedKeys) authorised += readFile(key.string() + ".pub");
  std::ofstream(folder / "authorized_keys") << authorised;
  fs::permissions(folder / "authorized_keys", fs::perms::owner_read | fs::perms::owner_write);
  // sshd running as root wants its privilege-separation folder, which Debian's service would make.
  if (geteuid() == 0) fs::create_directories("/run/sshd");
  port_ = freeLoopbackPort();
  std::ofstream(folder / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\n"
                                        << "HostKey " << (folder / "host_key").string() << "\n"
                                        << "AuthorizedKeysFile " << (folder / "authorized_keys").string() << "\n"
                                        << "PidFile " << (folder / "sshd.pid").string() << "\n"
                                        << "PermitRootLogin yes\nStrictModes no\n"
                                        << (options.password.empty() ? "UsePAM no\nPasswordAuthentication no\n"
                                                             : "UsePAM yes\nPasswordAuthentication yes\n")
                                        << "KbdInteractiveAuthentication no\nAllowTcpForwarding local\n";
  // -e logs on standard error, joined to standard output to read "Server listening".
  server_ = std::make_unique<ChildProcess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "exec \"$0\" -D -e -f \"$1\" 2>&1", "/usr/sbin/sshd", (folder / "sshd_config").string()},
      sshdEnvironment(folder, options));
  for (;;) {
    const auto line = server_->readLine(30s);
    if (!line) throw std::runtime_error("sshd did not start: " + server_->finish().out);
    if (line->find("Server listening on 127.0.0.1") != std::string::npos) break;
  }
}

ThrowAwaySshd::~ThrowAwaySshd() {
  server_->kill(SIGTERM);
  server_->finish();
}

std::string ThrowAwaySshd::knownHostsLine(const fs::path& publicKey) const {
  std::string key = readFile(publicKey);
  key = key.substr(0, key.find_last_not_of(" \n") + 1);
  return "[127.0.0.1]:" + std::to_string(port_) + " " + key + "\n";
}

}  // namespace testing_support
