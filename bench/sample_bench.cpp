// The sample database's cluster with Debian's server programs: the first
// start (initdb and the data's load) and a later start of the stopped cluster,
// beside their goals.

#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/linux/gio_program_runner.h"
#include "shell/sample_cluster.h"
#include "shell/sample_data.h"

namespace fs = std::filesystem;

namespace {

// Takes the work's wall time in seconds. The steady clock keeps changes of the system time out of
// the figure, and an exception from the work passes through, so a failed run yields none.
double secondsOf(const std::function<void()>& work) {
  const auto started = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Turns a failed start into an exception with its error text. Called inside the timed work, it
// keeps failed starts out of the medians.
void check(const shell::Expected<shell::SampleConnection>& started) {
  if (!started.ok()) throw std::runtime_error(started.error());
}

}  // namespace

int main() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  platform::linux_gtk::GioProgramRunner runner;
  const std::string script = shell::sampleDatabaseScript();
  constexpr int kRounds = 3;
  std::vector<double> firstStarts, laterStarts;
  // A new folder each round, so that every first start begins without data; three rounds give
  // three figures of each kind, and the median is the middle one.
  for (int round = 0; round < kRounds; ++round) {
    std::string pattern = (fs::temp_directory_path() / "corvane-sample-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string must be writable and root can be taken from
    // it only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    const fs::path root = pattern;
    // As root the server runs as the postgres user, who must reach the folders.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    shell::SampleCluster cluster({root / "data" / "sample", root / "run" / "sample"}, runner, environment, script);
    firstStarts.push_back(secondsOf([&] { check(cluster.start()); }));
    if (auto failure = cluster.stop()) throw std::runtime_error(*failure);
    // Same cluster and folders as the first start, stopped in between, so the data is already
    // there.
    laterStarts.push_back(secondsOf([&] { check(cluster.start()); }));
    // The cluster has just been started again, so it is removed before the folders under it are
    // deleted.
    cluster.remove();
    fs::remove_all(root);
  }
  std::printf("sample database (median of %d)\n", kRounds);
  std::printf("  first start, initdb + load: %6.2f s   goal <= 8.00 s\n", bench::median(firstStarts));
  std::printf("  later start:                %6.2f s   goal <= 1.50 s\n", bench::median(laterStarts));
  return 0;
}
