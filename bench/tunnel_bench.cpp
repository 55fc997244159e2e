// Execute through an SSH tunnel beside Execute on the direct address, the
// same query: the first run, which opens the tunnel (ssh's login and the
// database's answer through it), and later runs, which share it. A throw-away
// OpenSSH server on loopback stands for the bastion; run inside with_postgres.sh.

#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/linux/gio_processes.h"
#include "platform/linux/gio_program_runner.h"
#include "platform/linux/glib_main_thread.h"
#include "process.h"
#include "shell/services.h"
#include "throwaway_sshd.h"

namespace fs = std::filesystem;
using shell::Json;

namespace {

// Each round times three runs of one worker query: straight to the database, through a tunnel that
// has to be opened, and through that same tunnel again. main first lays out a temporary folder
// with a key, the host's key line and a saved connection, which the tunnel service reads as its
// settings. Closing the tunnel ends the round, so the next one opens it afresh. Medians over the
// rounds are printed beside a goal derived from the direct time.
constexpr int kRounds = 7;
constexpr const char* kQuery = "select n, md5(n::text) from generate_series(1, 1000) as n";

// The steady clock ignores changes to the system time, and work that throws yields no figure.
double millisecondsOf(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Turns the service's asynchronous replies into plain calls. The service takes references to the
// members declared above it, so it must stay last: built after them, destroyed before them.
class Tunnels {
 public:
  explicit Tunnels(shell::TunnelService::Settings settings)
      : service_(std::move(settings), mainThread_, processes_, programs_) {}
  ~Tunnels() { processes_.endAll(std::chrono::seconds(2)); }

  Json call(const std::string& operation, const Json& args) {
    // Empty means no answer yet, which keeps a failed answer distinct from a pending one. The
    // callback shares ownership of this slot.
    auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    shell::Reply reply(mainThread_, blobs_, [answer](bool ok, std::string payload) { *answer = {ok, payload}; });
    // The reply arrives through the main context, so this thread has to turn it; each turn sleeps
    // until something is due, without a time limit.
    service_.call(operation, args, reply);
    while (!answer->has_value()) g_main_context_iteration(nullptr, TRUE);
    // On failure the payload is the error's text, not JSON, so it must not reach the parser.
    if (!(*answer)->first) throw std::runtime_error((*answer)->second);
    return Json::parse((*answer)->second);
  }

 private:
  platform::linux_gtk::GlibMainThread mainThread_;
  platform::linux_gtk::GioProcesses processes_;
  platform::linux_gtk::GioProgramRunner programs_;
  shell::BlobStore blobs_;
  shell::TunnelService service_;
};

// Every run is a new process, so timings include its start and its connection. A failed run throws
// and cannot enter the medians.
void execute(const std::string& url) {
  const auto done = testing_support::run(
      SIDECAR_PATH, testing_support::minimalEnvironment({{"CMD_TO_RUN", "execQuery"}, {"DB_URL", url}, {"DB_QUERY", kQuery}}));
  if (done.exitCode != 0) throw std::runtime_error("the worker failed: " + done.err);
}

std::string throughTunnel(int port) {
  return "host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(port) + " user=" + bench::env("PGUSER") +
         " password=" + bench::env("PGPASSWORD") + " dbname=" + bench::env("PGDATABASE") + " sslmode=disable";
}

}  // namespace

int main() {
  // mkdtemp overwrites the X's in place, so this string then holds the real folder name.
  std::string pattern = (fs::temp_directory_path() / "corvane-tunnel-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
  const fs::path folder = pattern;
  testing_support::makeSshKey(folder / "user_key", "");
  std::vector<double> direct, first, later;
  {
    // Declared before the tunnels, the server outlives them; both are gone before the folder is
    // removed.
    testing_support::ThrowAwaySshd sshd(folder, {folder / "user_key"});
    // The unnamed stream closes at the end of the statement, so the file is complete before
    // anything reads it.
    std::ofstream(folder / "known_hosts") << sshd.knownHostsLine();
    const Json connection{{"id", "bench"},
                          {"host", "127.0.0.1"},
                          {"port", std::stoi(bench::env("PGPORT"))},
                          {"ssh", {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"user", g_get_user_name()},
                                   {"auth", "key"}, {"keyFile", (folder / "user_key").string()}}}};
    std::ofstream(folder / "config.json") << Json{{"databases", {connection}}}.dump();
    shell::TunnelService::Settings settings;
    settings.targetsFile = folder / "config.json";
    settings.places.askpass = ASKPASS_PATH;
    settings.places.knownHostsFiles = {folder / "known_hosts", folder / "app_known_hosts"};
    Tunnels tunnels(settings);
    const Json id{{"connectionId", "bench"}, {"secret", ""}};
    const auto run = [&] {
      const int port = tunnels.call("open", id)["port"].get<int>();
      execute(throughTunnel(port));
      tunnels.call("release", id);
    };
    // Left untimed, so that start costs do not fall on the first direct run.
    execute(bench::databaseUrl());  // the worker's and the server's first start
    for (int round = 0; round < kRounds; ++round) {
      direct.push_back(millisecondsOf([] { execute(bench::databaseUrl()); }));
      // Order matters: this run finds no tunnel, and the next reuses the one it leaves open.
      first.push_back(millisecondsOf(run));
      later.push_back(millisecondsOf(run));
      tunnels.call("close", id);
    }
  }
  fs::remove_all(folder);
  const double directMedian = bench::median(direct);
  std::printf("Execute through an SSH tunnel, 1000 rows (median of %d)\n", kRounds);
  std::printf("  direct:                     %7.1f ms\n", directMedian);
  std::printf("  tunnel, first run (opens):  %7.1f ms\n", bench::median(first));
  // With a direct median of 40 ms the goal is 1.1 x 40 + 10 = 54 ms. It is only printed: missing
  // it does not change the exit code.
  std::printf("  tunnel, later run:          %7.1f ms   goal <= %.1f ms (1.1 x direct + 10 ms)\n",
              bench::median(later), 1.1 * directMedian + 10);
  return 0;
}
