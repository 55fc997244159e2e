#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "shell/pg_client_files.h"
#include "shell/services.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Far above any hand-written file; a larger one is not read whole into memory.
constexpr std::uintmax_t kLargestClientFile = 1024 * 1024;

std::map<std::string, std::string> environmentMap(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> values;
  for (const auto& entry : entries) {
    const auto equals = entry.find('=');
    if (equals != std::string::npos) values.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return values;
}

std::string valueOr(const std::map<std::string, std::string>& values, const char* name, const std::string& fallback) {
  const auto found = values.find(name);
  return found != values.end() && !found->second.empty() ? found->second : fallback;
}

// A regular file's text; nothing when it is missing, not a regular file, too large or unreadable.
std::optional<std::string> readSmallFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error) || fs::file_size(path, error) > kLargestClientFile || error) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Json connectionJson(const pgclient::FoundConnection& found) {
  Json connection{{"source", found.source},  {"host", found.host}, {"port", found.port},
                  {"database", found.database}, {"user", found.user}};
  connection["service"] = found.service.empty() ? Json(nullptr) : Json(found.service);
  connection["password"] = found.password ? Json(*found.password) : Json(nullptr);
  for (const auto& [name, value] : {std::pair{"sslMode", &found.sslMode}, std::pair{"sslRootCert", &found.sslRootCert},
                                    std::pair{"sslCert", &found.sslCert}, std::pair{"sslKey", &found.sslKey}}) {
    connection[name] = value->empty() ? Json(nullptr) : Json(*value);
  }
  return connection;
}

}  // namespace

ConnectionsService::ConnectionsService(std::vector<std::string> environment, fs::path systemConfigDir)
    : environment_(std::move(environment)), systemConfigDir_(std::move(systemConfigDir)) {}

void ConnectionsService::call(const std::string& operation, const Json&, Reply reply) {
  if (operation == "discover") {
    return runInBackground([this, reply] { reply.resolve(discover()); });
  }
  unknownOperation("connections", operation);
}

// The files libpq itself would read for this user, in its order.
Json ConnectionsService::discover() const {
  const auto environment = environmentMap(environment_);
  const fs::path home = valueOr(environment, "HOME", "");
  Json notes = Json::array();
  pgclient::ClientFiles files;
  files.environment = environment;

  const std::string userServices = valueOr(environment, "PGSERVICEFILE", home.empty() ? "" : (home / ".pg_service.conf").string());
  const fs::path systemServices = fs::path(valueOr(environment, "PGSYSCONFDIR", systemConfigDir_.string())) / "pg_service.conf";
  for (const fs::path& path : {fs::path(userServices), systemServices}) {
    if (path.empty()) continue;
    const auto text = readSmallFile(path);
    if (!text) continue;
    auto parsed = pgclient::parseServiceFile(*text);
    for (const auto& problem : parsed.problems) notes.push_back(path.string() + " " + problem);
    files.serviceFiles.push_back(std::move(parsed));
  }

  const fs::path passwordFile = valueOr(environment, "PGPASSFILE", home.empty() ? "" : (home / ".pgpass").string());
  struct stat status {};
  if (!passwordFile.empty() && ::stat(passwordFile.c_str(), &status) == 0) {
    if (!pgclient::passwordFileModeAccepted(status.st_mode)) {
      notes.push_back(passwordFile.string() +
                      " was not read: its group or others may use it, so libpq ignores it too (chmod 600 makes it usable)");
    } else if (const auto text = readSmallFile(passwordFile)) {
      files.passwords = pgclient::parsePasswordFile(*text);
    }
  }

  Json connections = Json::array();
  for (const auto& found : pgclient::foundConnections(files)) connections.push_back(connectionJson(found));
  return Json{{"connections", std::move(connections)}, {"notes", std::move(notes)}};
}

}  // namespace shell
