#pragma once

// The app's own PostgreSQL cluster holding the sample database: created in the
// app's data folder on first use, listening only on a Unix socket in the
// app's runtime folder, started when asked and stopped when the app quits.
// Every call blocks: callers run it away from the main thread.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/permissions.h"

namespace shell {

// Where Debian installs PostgreSQL's server programs, one folder per major version.
inline constexpr const char* kDebianPostgresRoot = "/usr/lib/postgresql";

struct ServerPrograms {
  int majorVersion = 0;
  std::filesystem::path folder;  // holds initdb, pg_ctl, postgres and psql
};

// The newest installed version with all the programs the cluster needs;
// `onlyVersion` asks for that one.
std::optional<ServerPrograms> findServerPrograms(const std::filesystem::path& root,
                                                 std::optional<int> onlyVersion = std::nullopt);

// The sentence shown when the server programs are missing.
std::string missingServerMessage();

// The socket folder and the data folder, as a setting's quoted text
// ('' for a quote): the configuration file's form.
std::string configurationValue(const std::string& text);

// What the page needs to connect. The password comes only from the start that
// created the cluster: the page keeps it in the keyring, the host keeps it nowhere.
struct SampleConnection {
  std::string socketFolder;
  int port = 0;
  std::string user;
  std::string database;
  std::optional<std::string> password;
};

struct SampleClusterPlaces {
  std::filesystem::path folder;        // the cluster, its log and its ready mark
  std::filesystem::path socketFolder;  // the server's Unix socket, nothing else
};

class SampleCluster {
 public:
  static constexpr int kPort = 5432;
  static constexpr const char* kUser = "corvane";
  static constexpr const char* kDatabase = "chinook";

  // `environment` is the programs' environment; `sampleSql` the script loaded
  // into a new cluster.
  SampleCluster(SampleClusterPlaces places, platform::ProgramRunner& runner, std::vector<std::string> environment,
                std::string sampleSql, std::filesystem::path postgresRoot = kDebianPostgresRoot);

  // Creates the cluster when it is missing or was left half made, starts it
  // unless it runs, and says how to connect.
  Expected<SampleConnection> start();
  // Stops the server when this object started or found it running; nothing otherwise.
  std::optional<std::string> stop();
  // Stops the server and deletes the cluster's folders.
  std::optional<std::string> remove();
  // A finished cluster is there (it may not run).
  bool exists() const;

  const SampleClusterPlaces& places() const { return places_; }

 private:
  Expected<SampleConnection> create(const ServerPrograms& programs);
  std::optional<std::string> startServer(const ServerPrograms& programs);
  std::optional<std::string> stopServer(const ServerPrograms& programs, const char* mode);
  bool serverRuns() const;
  std::optional<std::string> prepareFolders();
  std::optional<std::string> run(const std::vector<std::string>& argv, const std::string& what,
                                 const std::vector<std::string>& extraEnvironment = {});
  std::optional<ServerPrograms> programsOfCluster() const;
  SampleConnection connection() const;

  SampleClusterPlaces places_;
  platform::ProgramRunner& runner_;
  std::vector<std::string> environment_;
  std::string sampleSql_;
  std::filesystem::path postgresRoot_;
  std::mutex mutex_;
  bool usedHere_ = false;  // guarded by mutex_
};

}  // namespace shell
