#include "shell/pg_client_files.h"

#include "shell/plain_text.h"

#include <sys/stat.h>

#include <set>
#include <tuple>

namespace shell::pgclient {

namespace {

constexpr std::string_view kDefaultHost = "localhost";
constexpr std::string_view kDefaultPort = "5432";

// The fields of one password-file line, escapes taken; the fifth field (the
// password) ends at the next unescaped ':' as in libpq.
std::vector<std::string> passwordFields(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      if (fields.size() == 5) break;
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

bool matches(const std::string& field, std::string_view value) { return field == "*" || field == value; }

std::string valueOr(const std::map<std::string, std::string>& values, const std::string& name, std::string_view fallback) {
  const auto found = values.find(name);
  return found != values.end() && !found->second.empty() ? found->second : std::string(fallback);
}

std::string loginName(const std::map<std::string, std::string>& environment) {
  return valueOr(environment, "USER", valueOr(environment, "LOGNAME", ""));
}

// Fills what libpq would take by default.
void withDefaults(FoundConnection& found, const std::map<std::string, std::string>& environment) {
  if (found.host.empty()) found.host = kDefaultHost;
  if (found.port.empty()) found.port = kDefaultPort;
  if (found.user.empty()) found.user = loginName(environment);
  if (found.database.empty()) found.database = found.user;
}

FoundConnection fromService(const Service& service) {
  const auto& s = service.settings;
  FoundConnection found;
  found.source = "service";
  found.service = service.name;
  found.host = valueOr(s, "host", valueOr(s, "hostaddr", ""));
  found.port = valueOr(s, "port", "");
  found.database = valueOr(s, "dbname", "");
  found.user = valueOr(s, "user", "");
  if (const auto password = s.find("password"); password != s.end()) found.password = password->second;
  found.sslMode = valueOr(s, "sslmode", "");
  found.sslRootCert = valueOr(s, "sslrootcert", "");
  found.sslCert = valueOr(s, "sslcert", "");
  found.sslKey = valueOr(s, "sslkey", "");
  return found;
}

std::optional<FoundConnection> fromEnvironment(const std::map<std::string, std::string>& env) {
  const bool named = !valueOr(env, "PGHOST", "").empty() || !valueOr(env, "PGPORT", "").empty() ||
                     !valueOr(env, "PGUSER", "").empty() || !valueOr(env, "PGDATABASE", "").empty();
  if (!named) return std::nullopt;
  FoundConnection found;
  found.source = "environment";
  found.host = valueOr(env, "PGHOST", "");
  found.port = valueOr(env, "PGPORT", "");
  found.database = valueOr(env, "PGDATABASE", "");
  found.user = valueOr(env, "PGUSER", "");
  if (const auto password = env.find("PGPASSWORD"); password != env.end() && !password->second.empty()) {
    found.password = password->second;
  }
  found.sslMode = valueOr(env, "PGSSLMODE", "");
  found.sslRootCert = valueOr(env, "PGSSLROOTCERT", "");
  found.sslCert = valueOr(env, "PGSSLCERT", "");
  found.sslKey = valueOr(env, "PGSSLKEY", "");
  return found;
}

}  // namespace

std::vector<PasswordEntry> parsePasswordFile(std::string_view text) {
  std::vector<PasswordEntry> entries;
  for (const std::string_view line : linesOf(text)) {
    if (trimmed(line).empty() || line.front() == '#') continue;
    auto fields = passwordFields(line);
    if (fields.size() < 5) continue;
    entries.push_back({std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3]),
                       std::move(fields[4])});
  }
  return entries;
}

bool passwordFileModeAccepted(mode_t mode) { return S_ISREG(mode) && (mode & (S_IRWXG | S_IRWXO)) == 0; }

std::optional<std::string> passwordFor(const std::vector<PasswordEntry>& entries, std::string_view host,
                                       std::string_view port, std::string_view database, std::string_view user) {
  // libpq looks a socket folder up as localhost.
  if (host.starts_with('/') || host.starts_with('@')) host = kDefaultHost;
  for (const auto& entry : entries) {
    if (matches(entry.host, host) && matches(entry.port, port) && matches(entry.database, database) &&
        matches(entry.user, user)) {
      return entry.password;
    }
  }
  return std::nullopt;
}

ServiceFile parseServiceFile(std::string_view text) {
  ServiceFile file;
  std::optional<Service> current;
  bool currentBroken = false;
  auto close = [&] {
    if (current && !currentBroken) file.services.push_back(std::move(*current));
    current.reset();
    currentBroken = false;
  };
  std::size_t number = 0;
  for (const std::string_view raw : linesOf(text)) {
    ++number;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      close();
      const auto end = line.find(']');
      if (end == std::string_view::npos || end == 1) {
        file.problems.push_back("line " + std::to_string(number) + ": a section name in brackets was expected");
        continue;
      }
      current = Service{std::string(line.substr(1, end - 1)), {}};
      continue;
    }
    const auto equals = line.find('=');
    if (!current || equals == std::string_view::npos) {
      file.problems.push_back("line " + std::to_string(number) +
                              (current ? ": keyword=value was expected" : ": a setting outside any [service]"));
      if (current) currentBroken = true;
      continue;
    }
    // libpq keeps the keyword's and the value's blanks around '='; a keyword it
    // does not know fails the service at connection time, which is its word to say.
    current->settings[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
  }
  close();
  return file;
}

std::vector<FoundConnection> foundConnections(const ClientFiles& files) {
  std::vector<FoundConnection> candidates;
  std::set<std::string> serviceNames;
  for (const auto& serviceFile : files.serviceFiles) {
    for (const auto& service : serviceFile.services) {
      if (serviceNames.insert(service.name).second) candidates.push_back(fromService(service));
    }
  }
  if (auto fromEnv = fromEnvironment(files.environment)) candidates.push_back(std::move(*fromEnv));
  for (const auto& entry : files.passwords) {
    if (entry.host == "*" || entry.port == "*" || entry.database == "*" || entry.user == "*") continue;
    candidates.push_back(
        {.source = "pgpass", .host = entry.host, .port = entry.port, .database = entry.database, .user = entry.user});
  }
  std::vector<FoundConnection> found;
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  for (auto& candidate : candidates) {
    withDefaults(candidate, files.environment);
    // Services are told apart by name (two may reach one database with other settings).
    const bool known = !seen.insert({candidate.host, candidate.port, candidate.database, candidate.user}).second;
    if (known && candidate.source != "service") continue;
    if (!candidate.password) {
      candidate.password = passwordFor(files.passwords, candidate.host, candidate.port, candidate.database, candidate.user);
    }
    found.push_back(std::move(candidate));
  }
  return found;
}

}  // namespace shell::pgclient
