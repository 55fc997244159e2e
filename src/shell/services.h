#pragma once

// The shell's services, one file each. Each receives only calls that passed
// the permission check; operations it does not know are refused.

#include <filesystem>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/sample_cluster.h"
#include "shell/ssh_tunnel.h"

namespace shell {

// The application's names; and `readyToQuit`, by which the page says that it
// has saved what it held when the host told it ("app.quitting") that it quits.
class AppService : public Service {
 public:
  AppService(std::string name, std::string version, std::string shellVersion);
  void call(const std::string& operation, const Json& args, Reply reply) override;
  void setOnReadyToQuit(std::function<void()> onReadyToQuit) { onReadyToQuit_ = std::move(onReadyToQuit); }

 private:
  std::string name_, version_, shellVersion_;
  std::function<void()> onReadyToQuit_;
};

class PathService : public Service {
 public:
  explicit PathService(std::filesystem::path appConfigDir);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  std::filesystem::path appConfigDir_;
};

class FsService : public Service {
 public:
  explicit FsService(const Permissions& permissions);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  const Permissions& permissions_;
};

// Runs the declared helper program: line events per stream (the lines of each
// read in one event), then one end event; or collects both streams whole.
class HelperService : public Service {
 public:
  HelperService(const Permissions& permissions, Bridge& bridge, BlobStore& blobs, platform::Processes& processes,
                std::filesystem::path programDir);
  ~HelperService() override;
  void call(const std::string& operation, const Json& args, Reply reply) override;
  // Ends every run still going; called when the application quits.
  void killAll();

  struct Run;
  // A stream reached its end or the process exited; the run ends when all three have.
  void streamEnded(Run* run);

 private:
  void start(const Json& args, Reply reply, bool collect);
  Run* findRun(const Json& args);

  const Permissions& permissions_;
  Bridge& bridge_;
  BlobStore& blobs_;
  platform::Processes& processes_;
  std::filesystem::path programDir_;
  std::map<long long, std::unique_ptr<Run>> runs_;
  long long nextRunId_ = 1;
};

class HttpService : public Service {
 public:
  explicit HttpService(const Permissions& permissions);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  const Permissions& permissions_;
};

class ClipboardService : public Service {
 public:
  explicit ClipboardService(platform::Clipboard& clipboard);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  platform::Clipboard& clipboard_;
};

class OpenerService : public Service {
 public:
  OpenerService(const Permissions& permissions, platform::Opener& opener);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  const Permissions& permissions_;
  platform::Opener& opener_;
};

// The application's key-value store: one JSON file, replaced whole on each change.
class StoreService : public Service {
 public:
  explicit StoreService(std::filesystem::path file);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  void load();
  std::filesystem::path file_;
  Json values_ = Json::object();  // main thread only
  std::uint64_t lastSequence_ = 0;
  std::mutex writeMutex_;
  std::uint64_t writtenSequence_ = 0;  // guarded by writeMutex_
};

class SecretsService : public Service {
 public:
  explicit SecretsService(platform::CredentialStore& store);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  platform::CredentialStore& store_;
};

// Writes a file the user names in the save dialog, and no other: `begin` asks
// for the path and opens a temporary file beside it; `write` appends to it;
// `finish` puts it in place of the named file in one step; `cancel` removes
// it. The page never names a path, and each answer of the dialog is good for
// one file.
class ExportService : public Service {
 public:
  explicit ExportService(platform::Dialogs& dialogs);
  ~ExportService() override;
  void call(const std::string& operation, const Json& args, Reply reply) override;

  struct Session;

 private:
  std::shared_ptr<Session> session(const Json& args);

  platform::Dialogs& dialogs_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::uint64_t next_ = 1;
};

class DialogService : public Service {
 public:
  explicit DialogService(platform::Dialogs& dialogs);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  platform::Dialogs& dialogs_;
};

class WindowService : public Service {
 public:
  explicit WindowService(platform::WindowControl& window);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  platform::WindowControl& window_;
};

class EventService : public Service {
 public:
  explicit EventService(Bridge& bridge);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  Bridge& bridge_;
};

// Refusal for an operation that passed the manifest but that the service lacks.
[[noreturn]] void unknownOperation(const std::string& service, const std::string& operation);

// The app's own sample database: `status` (is it made), `start` (make it on
// first use, start its server, say how to connect; the password only when just
// made), `remove` (stop it, delete its folders).
class SampleDatabaseService : public Service {
 public:
  explicit SampleDatabaseService(SampleCluster& cluster);
  void call(const std::string& operation, const Json& args, Reply reply) override;
  // Stops its server when this session used it; blocks, for when the application quits.
  void stopServer();

 private:
  SampleCluster& cluster_;
};

// Tunnels through a saved connection's bastion, run by the OpenSSH client:
// `open` (the page names a connection id and gives its SSH secret; the target
// comes from the saved settings, never from the page) answers the local port,
// or the bastion's unknown key for the user to accept; `trustHost` writes the
// key just shown to the app's known-hosts file; `release` ends one use;
// `close` ends the tunnel. A tunnel is shared by its uses, reopened when it
// died or its connection changed, and closed after `idle` without use.
class TunnelService : public Service {
 public:
  struct Settings {
    std::filesystem::path targetsFile;  // config.json, where saved connections are
    SshPlaces places;
    std::chrono::milliseconds idle = std::chrono::minutes(5);
    std::chrono::milliseconds openLimit = std::chrono::seconds(30);
  };
  TunnelService(Settings settings, MainThread& mainThread, platform::Processes& processes,
                platform::ProgramRunner& programs);
  ~TunnelService() override;
  void call(const std::string& operation, const Json& args, Reply reply) override;
  // Ends every tunnel; called when the application quits.
  void closeAll();

  struct Tunnel;

 private:
  struct HostKey {
    std::string knownHostsLine;
    std::string fingerprint;
  };
  void withTarget(const std::string& connectionId, std::function<void(Expected<TunnelTarget>)> then);
  void open(const TunnelTarget& target, const std::string& secret, Reply reply);
  void start(const TunnelTarget& target, const std::string& secret, std::vector<Reply> waiting, bool portRetried);
  void opened(const std::shared_ptr<Tunnel>& tunnel, std::optional<std::string> failure);
  void failed(const std::shared_ptr<Tunnel>& tunnel, const SshFailure& failure);
  void answerUnknownHost(const TunnelTarget& target, const SshFailure& failure, std::vector<Reply> waiting);
  void trustHost(const std::string& connectionId, const std::string& fingerprint, Reply reply);
  void release(const std::string& connectionId);
  void close(const std::string& connectionId);

  Settings settings_;
  MainThread& mainThread_;
  platform::Processes& processes_;
  platform::ProgramRunner& programs_;
  // Main thread only.
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;
  std::map<std::string, HostKey> shownHostKeys_;
  // False once this service is gone: work posted to the main thread earlier then does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The connections the PostgreSQL client already knows on this machine:
// `discover` reads the service files, the password file and the PG*
// variables as libpq would for this user, and answers the connections found
// (passwords included, for the credential store) with notes on what it could
// not use. The page has no other way to these files.
class ConnectionsService : public Service {
 public:
  // `environment`: the app's own, "NAME=value"; `systemConfigDir`: where the
  // system's pg_service.conf is when PGSYSCONFDIR does not say.
  ConnectionsService(std::vector<std::string> environment, std::filesystem::path systemConfigDir);
  void call(const std::string& operation, const Json& args, Reply reply) override;

 private:
  Json discover() const;

  std::vector<std::string> environment_;
  std::filesystem::path systemConfigDir_;
};

}  // namespace shell
