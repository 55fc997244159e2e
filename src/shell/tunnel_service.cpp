#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "shell/loopback_port.h"
#include "shell/services.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

// More of ssh's complaints than this is noise: its first words say what failed.
constexpr std::size_t kMaxErrorText = 64 * 1024;
constexpr std::chrono::milliseconds kStopGrace{1000};
// How often the opening tunnel's port is tried while ssh logs in; an exit
// of ssh wakes the wait at once.
constexpr std::chrono::milliseconds kListenPoll{20};
constexpr std::chrono::milliseconds kDatabaseAnswerLimit{15000};

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The line `number` (from 1) of a known-hosts file.
std::optional<std::string> lineOfFile(const fs::path& path, int number) {
  std::ifstream file(path);
  std::string line;
  for (int at = 1; std::getline(file, line); ++at) {
    if (at == number) return line;
  }
  return std::nullopt;
}

std::optional<std::string> appendLine(const fs::path& file, const std::string& line) {
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  if (error) return "cannot make " + file.parent_path().string() + ": " + error.message();
  {
    std::ofstream out(file, std::ios::app);
    if (!(out << line << '\n')) return "cannot write " + file.string();
  }
  chmod(file.c_str(), 0600);
  return std::nullopt;
}

}  // namespace

// What ssh's handlers (main thread) tell the thread that waits for the tunnel.
struct TunnelWatch {
  std::mutex mutex;
  std::condition_variable changed;
  std::string errors;  // ssh's standard error so far
  bool ended = false;  // ssh exited and its standard error is read to the end
};

struct TunnelService::Tunnel {
  enum class State { opening, ready, ended };
  TunnelTarget target;
  int port = 0;
  State state = State::opening;
  std::unique_ptr<platform::Process> process;
  std::shared_ptr<TunnelWatch> watch = std::make_shared<TunnelWatch>();
  // The opens answered when the tunnel is ready (or failed).
  std::vector<Reply> waiting;
  std::string secret;  // kept only while opening, for a second try on another port
  bool portRetried = false;
  int uses = 0;
  std::uint64_t idleRound = 0;
  int endsLeft = 3;  // both streams and the exit; then the process handle goes

  void stop() {
    if (process) process->stop(kStopGrace);
    state = State::ended;
  }
};

TunnelService::TunnelService(Settings settings, MainThread& mainThread, platform::Processes& processes,
                             platform::ProgramRunner& programs)
    : settings_(std::move(settings)), mainThread_(mainThread), processes_(processes), programs_(programs) {}

TunnelService::~TunnelService() {
  *alive_ = false;
  closeAll();
}

void TunnelService::closeAll() {
  for (auto& [id, tunnel] : tunnels_) tunnel->stop();
  tunnels_.clear();
}

void TunnelService::call(const std::string& operation, const Json& args, Reply reply) {
  const std::string& connectionId = stringArg(args, "connectionId");
  if (operation == "open") {
    const std::string secret = optionalStringArg(args, "secret");
    return withTarget(connectionId, [this, secret, reply](Expected<TunnelTarget> target) {
      if (!target.ok()) return reply.reject("No SSH tunnel: " + target.error() + ".");
      open(target.value(), secret, reply);
    });
  }
  if (operation == "trustHost") return trustHost(connectionId, stringArg(args, "fingerprint"), reply);
  if (operation == "release") {
    release(connectionId);
    return reply.resolve(nullptr);
  }
  if (operation == "close") {
    close(connectionId);
    return reply.resolve(nullptr);
  }
  unknownOperation("tunnel", operation);
}

// The saved connection is read from the file the page saves, away from the main thread.
void TunnelService::withTarget(const std::string& connectionId, std::function<void(Expected<TunnelTarget>)> then) {
  runInBackground([this, alive = alive_, file = settings_.targetsFile, connectionId, then = std::move(then)] {
    const auto text = readWholeFile(file);
    auto target = text ? tunnelTargetOf(*text, connectionId)
                       : Expected<TunnelTarget>::failure("the saved settings cannot be read");
    mainThread_.post([alive, then, target = std::move(target)] {
      if (*alive) then(target);
    });
  });
}

void TunnelService::open(const TunnelTarget& target, const std::string& secret, Reply reply) {
  const auto found = tunnels_.find(target.connectionId);
  if (found != tunnels_.end()) {
    Tunnel& tunnel = *found->second;
    // A tunnel whose ssh died a moment ago may not have been reaped yet: its port tells.
    if (tunnel.target == target && tunnel.state == Tunnel::State::ready && loopbackPortListens(tunnel.port)) {
      ++tunnel.uses;
      return reply.resolve(Json{{"port", tunnel.port}});
    }
    if (tunnel.target == target && tunnel.state == Tunnel::State::opening) {
      tunnel.waiting.push_back(reply);
      return;
    }
    // Changed since it was opened, or dead: a new one takes its place.
    tunnel.stop();
    tunnels_.erase(found);
  }
  start(target, secret, {reply}, false);
}

void TunnelService::start(const TunnelTarget& target, const std::string& secret, std::vector<Reply> waiting,
                          bool portRetried) {
  if (!fs::exists(settings_.places.ssh)) {
    const std::string message = "SSH tunnels need the OpenSSH client (" + settings_.places.ssh.string() +
                                "), which is not installed: install the openssh-client package.";
    for (const Reply& reply : waiting) reply.reject(message);
    return;
  }
  const auto port = freeLoopbackPort();
  if (!port.ok()) {
    for (const Reply& reply : waiting) reply.reject(port.error());
    return;
  }
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->target = target;
  tunnel->port = port.value();
  tunnel->waiting = std::move(waiting);
  tunnel->secret = secret;
  tunnel->portRetried = portRetried;

  platform::ProcessSpec spec;
  spec.argv = sshArguments(target, tunnel->port, settings_.places);
  spec.environment = sshEnvironment(processes_.ownEnvironment(), target, settings_.places);
  // The askpass reads the secret from the standard input it shares with ssh:
  // never on a command line, in the environment or in a file.
  spec.input = secret;
  const auto dropProcessWhenDone = [tunnel] {
    if (--tunnel->endsLeft == 0) tunnel->process.reset();
  };
  platform::ProcessHandlers handlers;
  handlers.output = [watch = tunnel->watch](platform::OutputStream stream, std::string_view bytes) {
    if (stream != platform::OutputStream::standardError) return;
    std::lock_guard lock(watch->mutex);
    if (watch->errors.size() < kMaxErrorText) watch->errors.append(bytes.substr(0, kMaxErrorText - watch->errors.size()));
  };
  handlers.outputEnded = [tunnel, dropProcessWhenDone](platform::OutputStream) { dropProcessWhenDone(); };
  handlers.exited = [this, alive = alive_, tunnel, dropProcessWhenDone](platform::ProcessExit) {
    {
      std::lock_guard lock(tunnel->watch->mutex);
      tunnel->watch->ended = true;
    }
    tunnel->watch->changed.notify_all();
    // A tunnel that dies once ready is opened anew on its next use.
    if (*alive && tunnel->state == Tunnel::State::ready) {
      tunnel->state = Tunnel::State::ended;
      const auto found = tunnels_.find(tunnel->target.connectionId);
      if (found != tunnels_.end() && found->second == tunnel) tunnels_.erase(found);
    }
    dropProcessWhenDone();
  };
  auto started = processes_.start(spec, std::move(handlers));
  if (auto* failure = std::get_if<platform::Failure>(&started)) {
    for (const Reply& reply : tunnel->waiting) reply.reject("The SSH client cannot start: " + failure->message);
    return;
  }
  tunnel->process = std::move(std::get<std::unique_ptr<platform::Process>>(started));
  tunnels_[target.connectionId] = tunnel;

  // Ready once its port listens, which ssh does after logging in; then the
  // database must answer through it.
  runInBackground([this, alive = alive_, tunnel, port = tunnel->port, watch = tunnel->watch, limit = settings_.openLimit] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::string> failure;
    for (;;) {
      {
        std::unique_lock lock(watch->mutex);
        if (watch->ended) break;
      }
      if (loopbackPortListens(port)) {
        if (auto silent = postgresAnswersThrough(port, kDatabaseAnswerLimit)) failure = silent;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        failure = "no tunnel within " + std::to_string(limit.count() / 1000) + " s";
        break;
      }
      std::unique_lock lock(watch->mutex);
      watch->changed.wait_for(lock, kListenPoll, [&watch] { return watch->ended; });
    }
    mainThread_.post([this, alive, tunnel, failure] {
      if (*alive) opened(tunnel, failure);
    });
  });
}

void TunnelService::opened(const std::shared_ptr<Tunnel>& tunnel, std::optional<std::string> failure) {
  std::string errors;
  bool ended = false;
  {
    std::lock_guard lock(tunnel->watch->mutex);
    errors = tunnel->watch->errors;
    ended = tunnel->watch->ended;
  }
  const bool current = tunnels_.count(tunnel->target.connectionId) && tunnels_[tunnel->target.connectionId] == tunnel;
  if (!current) {
    // Closed while opening: its opens learn so.
    for (const Reply& reply : tunnel->waiting) reply.reject("The SSH tunnel was closed while it opened.");
    tunnel->stop();
    return;
  }
  if (ended) {
    // ssh gave up; its words say why.
    return failed(tunnel, classifySshFailure(errors));
  }
  if (failure) {
    SshFailure silent = classifySshFailure(errors);
    if (silent.kind != SshFailure::Kind::databaseUnreachable) {
      silent.kind = failure->starts_with("no tunnel within") ? SshFailure::Kind::other
                                                              : SshFailure::Kind::databaseUnreachable;
      silent.detail = *failure;
    }
    return failed(tunnel, silent);
  }
  tunnel->state = Tunnel::State::ready;
  tunnel->secret.clear();
  tunnel->uses += static_cast<int>(tunnel->waiting.size());
  for (const Reply& reply : tunnel->waiting) reply.resolve(Json{{"port", tunnel->port}});
  tunnel->waiting.clear();
}

void TunnelService::failed(const std::shared_ptr<Tunnel>& tunnel, const SshFailure& failure) {
  tunnel->stop();
  tunnels_.erase(tunnel->target.connectionId);
  auto waiting = std::move(tunnel->waiting);
  const std::string secret = std::move(tunnel->secret);
  using Kind = SshFailure::Kind;
  if (failure.kind == Kind::forwardRefused && !tunnel->portRetried) {
    // The free port was taken between our look and ssh's: once more on another.
    return start(tunnel->target, secret, std::move(waiting), true);
  }
  if (failure.kind == Kind::unknownHost) return answerUnknownHost(tunnel->target, failure, std::move(waiting));
  std::optional<std::string> knownFingerprint;
  if (failure.kind == Kind::changedHostKey && !failure.offendingFile.empty()) {
    if (auto line = lineOfFile(failure.offendingFile, failure.offendingLine)) knownFingerprint = fingerprintOfKeyLine(*line);
  }
  const std::string message = tunnelFailureMessage(failure, tunnel->target, knownFingerprint);
  for (const Reply& reply : waiting) reply.reject(message);
}

// The bastion's key, fetched by ssh-keyscan, is shown as its fingerprint; the
// key kept here is the one written if the user accepts that fingerprint. ssh
// then checks the bastion against it as against any known key.
void TunnelService::answerUnknownHost(const TunnelTarget& target, const SshFailure& failure, std::vector<Reply> waiting) {
  runInBackground([this, alive = alive_, target, failure, waiting = std::move(waiting)] {
    const std::string name = knownHostsName(target.sshHost, target.sshPort);
    platform::ProcessSpec scan;
    scan.argv = {settings_.places.ssh.parent_path() / "ssh-keyscan", "-T", "10", "-p", std::to_string(target.sshPort),
                 "-t", keyscanType(failure.keyType), "--", target.sshHost};
    scan.environment = processes_.ownEnvironment();
    const auto result = programs_.run(scan);
    std::optional<std::string> line;
    if (const auto* done = std::get_if<platform::ProgramResult>(&result)) {
      line = knownHostsLineFrom(done->output, failure.keyType, name);
    }
    mainThread_.post([this, alive, target, failure, waiting, name, line] {
      if (!*alive) return;
      if (!line) {
        const std::string message = "The bastion " + name + " is not known, and its " + failure.keyType +
                                    " host key could not be read to show it.";
        for (const Reply& reply : waiting) reply.reject(message);
        return;
      }
      const std::string fingerprint = *fingerprintOfKeyLine(*line);
      shownHostKeys_[target.connectionId] = {*line, fingerprint};
      const Json answer{{"unknownHost", {{"host", name}, {"keyType", failure.keyType}, {"fingerprint", fingerprint}}}};
      for (const Reply& reply : waiting) reply.resolve(answer);
    });
  });
}

void TunnelService::trustHost(const std::string& connectionId, const std::string& fingerprint, Reply reply) {
  const auto shown = shownHostKeys_.find(connectionId);
  if (shown == shownHostKeys_.end() || shown->second.fingerprint != fingerprint) {
    return reply.reject("That host key was not the one shown for this connection: nothing was trusted.");
  }
  const std::string line = shown->second.knownHostsLine;
  shownHostKeys_.erase(shown);
  const fs::path file = settings_.places.knownHostsFiles.back();
  runInBackground([file, line, reply] {
    if (auto failure = appendLine(file, line)) return reply.reject("The host key was not saved: " + *failure);
    reply.resolve(nullptr);
  });
}

void TunnelService::release(const std::string& connectionId) {
  const auto found = tunnels_.find(connectionId);
  if (found == tunnels_.end()) return;
  const std::shared_ptr<Tunnel> tunnel = found->second;
  if (tunnel->uses > 0) --tunnel->uses;
  if (tunnel->uses > 0) return;
  const std::uint64_t round = ++tunnel->idleRound;
  mainThread_.postAfter(settings_.idle, [this, alive = alive_, tunnel, round] {
    if (!*alive) return;
    // Still unused since this release: close it.
    const auto current = tunnels_.find(tunnel->target.connectionId);
    if (current == tunnels_.end() || current->second != tunnel) return;
    if (tunnel->uses == 0 && tunnel->idleRound == round) close(tunnel->target.connectionId);
  });
}

void TunnelService::close(const std::string& connectionId) {
  const auto found = tunnels_.find(connectionId);
  if (found == tunnels_.end()) return;
  found->second->stop();
  tunnels_.erase(found);
}

}  // namespace shell
