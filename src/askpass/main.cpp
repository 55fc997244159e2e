// ssh's askpass for the tunnels: answers ssh's one question (a key's
// passphrase or the login's password) with the secret that the host wrote to
// the standard input it shares with ssh. A yes/no question is never answered:
// host keys are accepted only in the app, with their fingerprint shown.

#include <unistd.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strstr(argv[1], "(yes/no") != nullptr) return 1;
  std::string secret;
  char buffer[4096];
  for (ssize_t got; (got = read(STDIN_FILENO, buffer, sizeof buffer)) != 0;) {
    if (got < 0) return 1;
    secret.append(buffer, static_cast<std::size_t>(got));
  }
  // Read to the end: a second question (a wrong secret) finds nothing and ends the login.
  if (secret.empty()) return 1;
  secret += '\n';
  const char* next = secret.data();
  for (std::size_t left = secret.size(); left > 0;) {
    const ssize_t written = write(STDOUT_FILENO, next, left);
    if (written <= 0) return 1;
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return 0;
}
