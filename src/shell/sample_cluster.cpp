#include "shell/sample_cluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClusterFolder = "cluster";
constexpr const char* kReadyMark = "ready";  // holds the major version that made the cluster
constexpr const char* kOurSettings = "corvane.conf";
// The longest path a Unix socket address holds, its terminating zero left out.
constexpr std::size_t kSocketPathLimit = 107;

std::optional<int> parseNumber(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A password of 32 random bytes in hex: nothing in it needs quoting anywhere.
std::string randomPassword() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// The last lines a program wrote on its error stream, for a message.
std::string tail(const std::string& text) {
  constexpr std::size_t kLimit = 600;
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
  return trimmed.size() > kLimit ? "..." + trimmed.substr(trimmed.size() - kLimit) : trimmed;
}

// PostgreSQL refuses to run as root. When the app does, the server's files
// belong to the account Debian's package made for it, and its programs run
// under that account through setpriv.
struct ServerAccount {
  uid_t uid = 0;
  gid_t gid = 0;
};

Expected<std::optional<ServerAccount>> serverAccount() {
  using Result = Expected<std::optional<ServerAccount>>;
  if (geteuid() != 0) return Result::success(std::nullopt);
  const passwd* account = getpwnam("postgres");
  if (account == nullptr) {
    return Result::failure(
        "Corvane runs as root, and PostgreSQL's server refuses to: it runs as the user postgres, which is missing. "
        "Install the package postgresql, which creates it, or run Corvane as a normal user.");
  }
  return Result::success(ServerAccount{account->pw_uid, account->pw_gid});
}

std::optional<std::string> giveToServer(const fs::path& path, const std::optional<ServerAccount>& account) {
  if (account && chown(path.c_str(), account->uid, account->gid) != 0) {
    return "cannot hand " + path.string() + " to the postgres user: " + std::strerror(errno);
  }
  return std::nullopt;
}

// Written with no access for others from its first byte: it may hold a password.
std::optional<std::string> writePrivateFile(const fs::path& path, const std::string& text,
                                            const std::optional<ServerAccount>& account) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot write " + path.string() + ": " + std::strerror(errno);
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + written, text.size() - written);
    if (wrote <= 0) {
      ::close(fd);
      return "cannot write " + path.string() + ": " + std::strerror(errno);
    }
    written += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
  return giveToServer(path, account);
}

// A server process that still runs: not gone, not a zombie no one has reaped
// yet, and a postgres (the number may have gone to another program since).
bool serverProcessRuns(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat.substr(open + 1, close - open - 1) == "postgres";
}

// The lock file's lines: the postmaster's process id first, the shared
// memory segment's key and identifier seventh.
struct LockFile {
  pid_t pid = 0;
  int segment = -1;
};

LockFile readLockFile(const fs::path& path) {
  LockFile lock;
  std::istringstream lines(readFile(path));
  std::string line;
  for (int number = 1; number <= 7 && std::getline(lines, line); ++number) {
    if (number == 1) lock.pid = parseNumber(line).value_or(0);
    if (number == 7) {
      std::istringstream fields(line);
      long key = 0;
      if (!(fields >> key >> lock.segment)) lock.segment = -1;
    }
  }
  return lock;
}

// What a killed postmaster leaves: its lock files, which a new server takes
// for a live one while the old number still names an unreaped process, and
// children that notice within a moment and leave; until they have, a new
// server refuses the shared memory they still hold.
void clearAfterDeadServer(const fs::path& lockFile, const fs::path& socketLockFile) {
  const LockFile lock = readLockFile(lockFile);
  if (serverProcessRuns(lock.pid)) return;
  std::error_code error;
  fs::remove(lockFile, error);
  fs::remove(socketLockFile, error);
  if (lock.segment < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  shmid_ds state{};
  while (shmctl(lock.segment, IPC_STAT, &state) == 0 && state.shm_nattch > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::optional<ServerPrograms> findServerPrograms(const fs::path& root, std::optional<int> onlyVersion) {
  std::optional<ServerPrograms> newest;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(root, error)) {
    const auto version = parseNumber(entry.path().filename().string());
    if (!version || (onlyVersion && *version != *onlyVersion)) continue;
    const fs::path folder = entry.path() / "bin";
    const bool complete = std::ranges::all_of(std::vector<std::string>{"initdb", "pg_ctl", "postgres", "psql"},
                                              [&folder](const std::string& name) {
                                                return ::access((folder / name).c_str(), X_OK) == 0;
                                              });
    if (complete && (!newest || *version > newest->majorVersion)) newest = ServerPrograms{*version, folder};
  }
  return newest;
}

std::string missingServerMessage() {
  return "The sample database needs PostgreSQL's server, which is not installed: install the package postgresql "
         "(sudo apt install postgresql), then try again.";
}

std::string configurationValue(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += '\'';
    quoted += c;
  }
  return quoted + "'";
}

SampleCluster::SampleCluster(SampleClusterPlaces places, platform::ProgramRunner& runner,
                             std::vector<std::string> environment, std::string sampleSql, fs::path postgresRoot)
    : places_(std::move(places)),
      runner_(runner),
      environment_(std::move(environment)),
      sampleSql_(std::move(sampleSql)),
      postgresRoot_(std::move(postgresRoot)) {
  // The server and psql take their settings from us alone, never from a PG* variable of the app's.
  std::erase_if(environment_, [](const std::string& entry) { return entry.starts_with("PG"); });
}

bool SampleCluster::exists() const {
  return fs::exists(places_.folder / kReadyMark) && fs::exists(places_.folder / kClusterFolder);
}

std::optional<ServerPrograms> SampleCluster::programsOfCluster() const {
  const auto version = parseNumber(readFile(places_.folder / kReadyMark));
  if (!version) return std::nullopt;
  return findServerPrograms(postgresRoot_, *version);
}

SampleConnection SampleCluster::connection() const {
  return {places_.socketFolder.string(), kPort, kUser, kDatabase, std::nullopt};
}

std::optional<std::string> SampleCluster::run(const std::vector<std::string>& argv, const std::string& what,
                                              const std::vector<std::string>& extraEnvironment) {
  const auto account = serverAccount();
  if (!account.ok()) return account.error();
  platform::ProcessSpec spec;
  if (account.value()) {
    spec.argv = {"/usr/bin/setpriv", "--reuid=" + std::to_string(account.value()->uid),
                 "--regid=" + std::to_string(account.value()->gid), "--clear-groups", "--"};
  }
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.environment = environment_;
  spec.environment.insert(spec.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
  auto outcome = runner_.run(spec);
  if (auto* failure = std::get_if<platform::Failure>(&outcome)) return what + " could not start: " + failure->message;
  const auto& result = std::get<platform::ProgramResult>(outcome);
  if (result.succeeded()) return std::nullopt;
  const std::string errors = tail(result.errors.empty() ? result.output : result.errors);
  return what + " failed" + (errors.empty() ? "." : ": " + errors);
}

std::optional<std::string> SampleCluster::prepareFolders() {
  const auto account = serverAccount();
  if (!account.ok()) return account.error();
  const std::string socketPath = (places_.socketFolder / (".s.PGSQL." + std::to_string(kPort))).string();
  if (socketPath.size() > kSocketPathLimit) {
    return "The runtime folder's path is too long for the sample database's socket: " + socketPath;
  }
  std::error_code error;
  for (const fs::path& folder : {places_.folder, places_.socketFolder}) {
    fs::create_directories(folder, error);
    if (error) return "cannot create " + folder.string() + ": " + error.message();
    // The server insists on a data folder no one else may read; the socket's folder is as private.
    fs::permissions(folder, fs::perms::owner_all, error);
    if (auto failure = giveToServer(folder, account.value())) return failure;
  }
  if (account.value()) {
    for (const fs::path& folder : {places_.folder, places_.socketFolder}) {
      if (run({"/usr/bin/test", "-w", folder.string()}, "test")) {
        return "Corvane runs as root, so the sample database's server runs as the user postgres, who cannot reach " +
               folder.string() + ". Run Corvane as a normal user.";
      }
    }
  }
  return std::nullopt;
}

bool SampleCluster::serverRuns() const {
  return serverProcessRuns(readLockFile(places_.folder / kClusterFolder / "postmaster.pid").pid);
}

std::optional<std::string> SampleCluster::startServer(const ServerPrograms& programs) {
  const fs::path data = places_.folder / kClusterFolder;
  const auto account = serverAccount();
  if (!account.ok()) return account.error();
  // Where the socket goes may change between sessions (the runtime folder is
  // made anew at each login): written before every start.
  const std::string settings = "listen_addresses = ''\nport = " + std::to_string(kPort) +
                               "\nunix_socket_directories = " + configurationValue(places_.socketFolder.string()) +
                               "\nunix_socket_permissions = 0700\n";
  if (auto failure = writePrivateFile(data / kOurSettings, settings, account.value())) return failure;
  if (fs::exists(data / "postmaster.pid")) {
    clearAfterDeadServer(data / "postmaster.pid",
                         places_.socketFolder / (".s.PGSQL." + std::to_string(kPort) + ".lock"));
  }
  return run({(programs.folder / "pg_ctl").string(), "start", "-D", data.string(), "-l",
              (places_.folder / "server.log").string(), "-w", "-t", "60", "-s"},
             "Starting the sample database's server");
}

std::optional<std::string> SampleCluster::stopServer(const ServerPrograms& programs, const char* mode) {
  const pid_t postmaster = readLockFile(places_.folder / kClusterFolder / "postmaster.pid").pid;
  if (!serverProcessRuns(postmaster)) return std::nullopt;
  if (auto failure = run({(programs.folder / "pg_ctl").string(), "stop", "-D",
                          (places_.folder / kClusterFolder).string(), "-m", mode, "-w", "-t", "60", "-s"},
                         "Stopping the sample database's server")) {
    return failure;
  }
  // pg_ctl returns once the lock file is gone, which the postmaster removes
  // just before it exits: stopped means the process has ended too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (serverProcessRuns(postmaster)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return "The sample database's server (process " + std::to_string(postmaster) + ") still runs after it was stopped";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

Expected<SampleConnection> SampleCluster::create(const ServerPrograms& programs) {
  using Result = Expected<SampleConnection>;
  const fs::path data = places_.folder / kClusterFolder;
  const auto account = serverAccount();
  if (!account.ok()) return Result::failure(account.error());
  std::error_code error;
  fs::remove(places_.folder / kReadyMark, error);
  fs::remove_all(data, error);
  if (error) return Result::failure("cannot clear " + data.string() + ": " + error.message());

  const std::string password = randomPassword();
  const fs::path passwordFile = places_.folder / "password";
  if (auto failure = writePrivateFile(passwordFile, password + "\n", account.value())) {
    return Result::failure(*failure);
  }
  auto initialised = run({(programs.folder / "initdb").string(), "-D", data.string(), "-U", kUser,
                          "--pwfile=" + passwordFile.string(), "--auth=scram-sha-256", "-E", "UTF8", "--no-locale",
                          "--no-instructions"},
                         "Creating the sample database's cluster (initdb)");
  fs::remove(passwordFile, error);
  if (initialised) return Result::failure(*initialised);

  std::ofstream settings(data / "postgresql.conf", std::ios::app);
  settings << "\n# Corvane's sample database: its own settings, rewritten before each start.\ninclude_if_exists = '"
           << kOurSettings << "'\n";
  settings.close();
  if (!settings) return Result::failure("cannot write " + (data / "postgresql.conf").string());

  if (auto failure = startServer(programs)) return Result::failure(*failure);
  usedHere_ = true;
  const fs::path script = places_.folder / "sample.sql";
  const std::string flushed = "\nSET synchronous_commit = on;\nSELECT pg_current_xact_id();\n";
  if (auto failure = writePrivateFile(script, sampleSql_ + flushed, account.value())) {
    return Result::failure(*failure);
  }
  auto loaded = run({(programs.folder / "psql").string(), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
                     places_.socketFolder.string(), "-p", std::to_string(kPort), "-U", kUser, "-d", "postgres", "-f",
                     script.string()},
                    "Loading the sample data",
                    // Thousands of small commits, none waiting for the disk; the
                    // script's last commit waits for all of them.
                    {"PGPASSWORD=" + password, "PGOPTIONS=-c synchronous_commit=off"});
  fs::remove(script, error);
  if (loaded) return Result::failure(*loaded);

  // Last: only a cluster made to the end carries the mark.
  std::ofstream mark(places_.folder / kReadyMark);
  mark << programs.majorVersion;
  mark.close();
  if (!mark) return Result::failure("cannot write " + (places_.folder / kReadyMark).string());
  SampleConnection made = connection();
  made.password = password;
  return Result::success(std::move(made));
}

Expected<SampleConnection> SampleCluster::start() {
  using Result = Expected<SampleConnection>;
  std::lock_guard lock(mutex_);
  if (auto failure = prepareFolders()) return Result::failure(*failure);
  if (!exists()) {
    const auto newest = findServerPrograms(postgresRoot_);
    if (!newest) return Result::failure(missingServerMessage());
    // A cluster left half made (its making killed) may still have a server; it goes with the rest.
    if (fs::exists(places_.folder / kClusterFolder)) stopServer(*newest, "immediate");
    return create(*newest);
  }
  const auto programs = programsOfCluster();
  if (!programs) {
    return Result::failure("The sample database was made with a PostgreSQL version that is no longer installed: " +
                           readFile(places_.folder / kReadyMark) +
                           ". Remove the sample database and try it again.");
  }
  usedHere_ = true;
  if (!serverRuns()) {
    if (auto failure = startServer(*programs)) return Result::failure(*failure);
  }
  return Result::success(connection());
}

std::optional<std::string> SampleCluster::stop() {
  std::lock_guard lock(mutex_);
  if (!usedHere_ || !fs::exists(places_.folder / kClusterFolder)) return std::nullopt;
  const auto programs = exists() ? programsOfCluster() : findServerPrograms(postgresRoot_);
  if (!programs) return std::nullopt;
  usedHere_ = false;
  return stopServer(*programs, "fast");
}

std::optional<std::string> SampleCluster::remove() {
  std::lock_guard lock(mutex_);
  if (fs::exists(places_.folder / kClusterFolder)) {
    auto programs = programsOfCluster();
    if (!programs) programs = findServerPrograms(postgresRoot_);
    if (programs) {
      if (auto failure = stopServer(*programs, "fast")) return failure;
    }
  }
  usedHere_ = false;
  std::error_code error;
  fs::remove_all(places_.folder, error);
  if (error) return "cannot delete " + places_.folder.string() + ": " + error.message();
  fs::remove_all(places_.socketFolder, error);
  return std::nullopt;
}

}  // namespace shell
