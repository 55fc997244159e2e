// Benchmarks of the worker, each measured beside a reference client in the
// same run: execQuery against psql, the oai relay against curl, and the start-up
// against /bin/true; the read-only guard's reading of a text against its
// goal; and the check of a text without running it: the split into statements
// and a whole checkQuery run beside execQuery. Runs inside a throw-away
// PostgreSQL cluster (make bench).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "statement_guard.h"

#include <pg_query.h>

namespace {

struct Measured {
  double seconds = 0;
  double peakMiB = 0;      // peak resident set, shared library pages included
  double peakAnonMiB = 0;  // peak of the process's own memory, sampled every few ms
};

double anonMiB(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lf kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib / 1024.0;
}

extern "C" char** environ;

// Runs a program to its end with standard output sent to `outputPath`, and
// gives its wall time and peak resident memory.
Measured measure(const std::vector<std::string>& command, const std::map<std::string, std::string>& extraEnv,
                 const std::string& outputPath = "/dev/null", bool sampleMemory = true) {
  std::vector<std::string> envStore;
  for (char** entry = environ; *entry != nullptr; ++entry) envStore.emplace_back(*entry);
  for (const auto& [name, value] : extraEnv) envStore.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  for (auto& entry : envStore) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = command;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("cannot start " + command[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Sampling runs beside the blocking wait, so the wall time is not rounded to the sampling period.
  std::atomic<bool> done{false};
  double peakAnon = 0;
  std::optional<std::thread> sampler;
  if (sampleMemory) {
    sampler.emplace([&] {
      while (!done) {
        peakAnon = std::max(peakAnon, anonMiB(pid));
        usleep(2000);
      }
    });
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  done = true;
  if (sampler) sampler->join();
  return {std::chrono::duration<double>(end - start).count(), static_cast<double>(usage.ru_maxrss) / 1024.0, peakAnon};
}

// The median of several runs, for wall time and memory alike.
Measured median(int runs, const auto& once) {
  std::vector<Measured> all;
  for (int i = 0; i < runs; ++i) all.push_back(once());
  const auto middle = [&](auto field) {
    std::vector<double> values;
    for (const auto& m : all) values.push_back(m.*field);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  return {middle(&Measured::seconds), middle(&Measured::peakMiB), middle(&Measured::peakAnonMiB)};
}

double fileMiB(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return static_cast<double>(info.st_size) / (1024.0 * 1024.0);
}

void header() {
  std::printf("  %-22s %12s %14s %14s\n", "", "wall", "peak RSS", "peak anon");
}
void row(const char* name, const Measured& m) {
  std::printf("  %-22s %10.3f s %10.1f MiB %10.1f MiB\n", name, m.seconds, m.peakMiB, m.peakAnonMiB);
}

void benchExecQuery(const std::string& sidecar) {
  const std::string sql =
      "select g::bigint as id, g * 1.5::float8 as f, 'row ' || g as t, g % 2 = 0 as b, "
      "timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second' as ts, (g / 7.0)::numeric(12,4) as n "
      "from generate_series(1, 1000000) g";
  const std::string url = bench::databaseUrl();
  const std::string document = "/tmp/corvane-bench-document.json";
  const Measured worker = median(3, [&] {
    return measure({sidecar}, {{"CMD_TO_RUN", "execQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}}, document);
  });
  const double documentMiB = fileMiB(document);
  std::remove(document.c_str());
  const Measured psql = median(3, [&] {
    return measure({"psql", "-X", "--csv", "-c", sql}, {}, "/tmp/corvane-bench.csv");
  });
  std::remove("/tmp/corvane-bench.csv");

  std::printf("execQuery: 1,000,000 rows of bigint, float8, text, bool, timestamptz, numeric (median of 3)\n");
  header();
  row("sidecar execQuery", worker);
  row("psql --csv -c", psql);
  std::printf("  wall time ratio        %10.2f   (target <= 1.5)\n", worker.seconds / psql.seconds);
  std::printf("  peak RSS ratio         %10.2f\n", worker.peakMiB / psql.peakMiB);
  std::printf("  document size          %10.1f MiB; RSS target 1.3 x document + 16 MiB = %.1f MiB\n\n", documentMiB,
              documentMiB * 1.3 + 16);
}

// A query of 20,000,000 rows cut at the row limit, beside the same query with
// LIMIT 100000: the worker must stop reading and cancel, not fetch the rest.
void benchRowLimit(const std::string& sidecar) {
  const std::string select =
      "select g::bigint as id, md5(g::text) as hash, g * 0.5::float8 as f from generate_series(1, 20000000) g";
  const std::string url = bench::databaseUrl();
  const std::string output = "/tmp/corvane-bench-cut.txt";
  const auto run = [&](const std::string& sql, bool limited) {
    std::map<std::string, std::string> variables = {
        {"CMD_TO_RUN", "execQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}, {"RESULT_FORM", "lines"}};
    if (limited) variables["ROW_LIMIT"] = "100000";
    return median(3, [&] { return measure({sidecar}, variables, output); });
  };
  const Measured cut = run(select, true);
  const Measured limit = run(select + " limit 100000", false);
  std::remove(output.c_str());
  std::printf("execQuery: 20,000,000 rows cut at ROW_LIMIT=100000 beside LIMIT 100000 (line form, median of 3)\n");
  header();
  row("ROW_LIMIT=100000", cut);
  row("LIMIT 100000", limit);
  std::printf("  wall time ratio        %10.2f   (target <= 1.5); peak RSS ratio %.2f (target: flat)\n\n",
              cut.seconds / limit.seconds, cut.peakMiB / limit.peakMiB);
}

// The stream server on a port of its choosing, until the object goes.
class StreamServer {
 public:
  explicit StreamServer(const std::string& program) {
    int fromServer[2];
    if (pipe(fromServer) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fromServer[1], 1);
      close(fromServer[0]);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fromServer[1]);
    char portText[16] = {};
    const ssize_t got = read(fromServer[0], portText, sizeof portText - 1);
    close(fromServer[0]);
    if (got <= 0) {
      stop();
      throw std::runtime_error("the stream server did not start");
    }
    port_ = std::string(portText, static_cast<std::size_t>(got - 1));
  }
  ~StreamServer() { stop(); }
  StreamServer(const StreamServer&) = delete;
  StreamServer& operator=(const StreamServer&) = delete;

  const std::string& port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string port_;
};

void benchRelay(const std::string& sidecar, const std::string& streamServer) {
  const StreamServer server(streamServer);
  const std::string base = "http://127.0.0.1:" + server.port();

  std::printf("oai relay of a streamed body of short lines (median of 5)\n");
  for (const long long bytes : {20'000'000LL, 200'000'000LL}) {
    const std::string endpoint = base + "/bulk/" + std::to_string(bytes);
    const Measured worker = median(5, [&] {
      return measure({sidecar},
                     {{"CMD_TO_RUN", "oai"}, {"ENDPOINT", endpoint}, {"REQUEST_BODY", "{}"}, {"API_KEY", "k"}});
    });
    const Measured curl = median(5, [&] {
      return measure({"curl", "-sN", "-X", "POST", "-d", "{}", endpoint + "/v1/chat/completions"}, {});
    });
    const std::string label = std::to_string(bytes / 1'000'000) + " MB";
    std::printf("  %s body\n", label.c_str());
    header();
    row("sidecar oai", worker);
    row("curl -sN", curl);
    std::printf("  wall time ratio        %10.2f   (target <= 1.2); memory target: flat, < 8 MiB\n",
                worker.seconds / curl.seconds);
  }
  std::printf("\n");
}

void benchStartUp(const std::string& sidecar) {
  constexpr int kRuns = 301;
  // No memory sampling here: its thread would cost more than what is measured.
  const Measured worker = median(kRuns, [&] { return measure({sidecar}, {}, "/dev/null", false); });
  const Measured truth = median(kRuns, [&] { return measure({"/bin/true"}, {}, "/dev/null", false); });
  std::printf("start-up: fatal path (CMD_TO_RUN not set) against /bin/true (median of %d)\n", kRuns);
  std::printf("  %-22s %10.2f ms %9.1f MiB\n", "sidecar", worker.seconds * 1000, worker.peakMiB);
  std::printf("  %-22s %10.2f ms %9.1f MiB\n", "/bin/true", truth.seconds * 1000, truth.peakMiB);
}

// The page's probe of local model servers: one listModels run per usual
// port, all at once, as at a first start; then the same with a server
// answering on one of them (the stream server, at its own port).
void benchLocalServerProbe(const std::string& sidecar, const std::string& streamServer) {
  const auto probeAll = [&](const std::vector<std::string>& urls) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> runs;
    for (const std::string& url : urls) {
      runs.emplace_back([&, url] {
        measure({sidecar},
                {{"CMD_TO_RUN", "listModels"}, {"API_BASE_URL", url}, {"API_KEY", "k"}, {"IDLE_TIMEOUT_SECONDS", "1"}},
                "/dev/null", false);
      });
    }
    for (auto& run : runs) run.join();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const std::vector<std::string> usual = {"http://localhost:11434/v1", "http://localhost:1234/v1",
                                          "http://localhost:8080/v1", "http://localhost:8000/v1"};
  const StreamServer server(streamServer);
  std::vector<std::string> withOne = usual;
  withOne.back() = "http://localhost:" + server.port() + "/v1";
  std::vector<double> none, one;
  for (int i = 0; i < 11; ++i) {
    none.push_back(probeAll(usual));
    one.push_back(probeAll(withOne));
  }
  std::printf("local model servers: the four usual ports asked at once (median of 11; goal: well under 1 s)\n");
  std::printf("  none answering          %7.1f ms\n", bench::median(none));
  std::printf("  one answering its list  %7.1f ms\n\n", bench::median(one));
}

// One SELECT of about 10 KiB, as a long generated query looks: joins, CASE
// expressions, a CTE, many columns.
std::string longStatement() {
  std::string sql = "with recent as (select customer_id, max(placed_on) as last from orders group by customer_id)\nselect ";
  for (int column = 0; sql.size() < 10 * 1024 - 300; ++column) {
    const std::string n = std::to_string(column);
    sql += "case when o.total > " + n + " then coalesce(c.name, 'none') || '" + n + "' else lower(p.title) end as c" +
           n + ",\n  ";
  }
  sql += "r.last\nfrom orders o join customers c on c.id = o.customer_id join products p on p.id = o.product_id\n"
         "left join recent r on r.customer_id = c.id where o.placed_on > now() - interval '30 days' order by 1 limit 100";
  return sql;
}

// A script of 5 MB of short reading statements: the guard reads every one.
std::string longScript() {
  std::string sql;
  for (int i = 0; sql.size() < 5 * 1000 * 1000; ++i) {
    sql += "select id, name, total from orders where id = " + std::to_string(i) + " and status <> 'void';\n";
  }
  return sql;
}

struct GuardTimes {
  double wallMs = 0;
  double cpuMs = 0;  // this thread's processor time: the machine may be shared
};

// This thread's processor time: the machine may be shared.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

GuardTimes guardTimes(const std::string& sql, int runs) {
  const auto cpuNow = threadCpuMs;
  std::vector<double> walls, cpus;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuNow();
    const auto refusal = readOnlyRefusal(sql);
    cpus.push_back(cpuNow() - cpuStart);
    walls.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (refusal) throw std::runtime_error("the guard refused a reading text: " + refusal->message());
  }
  return {bench::median(walls), bench::median(cpus)};
}

void benchGuard() {
  const std::string statement = longStatement();
  const std::string script = longScript();
  const GuardTimes one = guardTimes(statement, 101);
  const GuardTimes all = guardTimes(script, 3);
  std::printf("read-only guard: reading a text with PostgreSQL's parser (libpg_query), in process\n");
  std::printf("  %-28s %10s %10s\n", "", "wall", "cpu");
  std::printf("  one statement of %5.1f KiB   %7.3f ms %7.3f ms   (goal <= 1 ms; median of 101)\n",
              static_cast<double>(statement.size()) / 1024.0, one.wallMs, one.cpuMs);
  std::printf("  a script of %5.2f MB        %7.0f ms %7.0f ms   (goal <= 20 ms; median of 3)\n",
              static_cast<double>(script.size()) / 1e6, all.wallMs, all.cpuMs);
  // What PostgreSQL's grammar alone costs on the same script, read in one
  // call without building any tree: the guard reads it in pieces (the
  // parser's cost grows faster than the text) and builds a tree of each.
  std::vector<double> parserWall, parserCpu;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMs();
    PgQuerySplitResult split = pg_query_split_with_parser(script.c_str());
    parserCpu.push_back(threadCpuMs() - cpuStart);
    parserWall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const bool failed = split.error != nullptr;
    pg_query_free_split_result(split);
    if (failed) throw std::runtime_error("the parser could not split the script");
  }
  std::printf("  the parser alone, one call  %7.0f ms %7.0f ms   (median of 3)\n\n", bench::median(parserWall),
              bench::median(parserCpu));
}

// The check's two parts that do not wait for a server: the split of a large
// script with PostgreSQL's parser, and a whole checkQuery run of one simple
// query (start, connect, EXPLAIN on a read-only transaction, the document)
// beside execQuery running the same query.
void benchCheck(const std::string& sidecar) {
  const std::string script = longScript();
  std::vector<double> splits, splitCpus;
  std::size_t statements = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = threadCpuMs();
    const StatementSplit split = splitStatements(script);
    splitCpus.push_back(threadCpuMs() - cpuStart);
    splits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (split.error) throw std::runtime_error("the split refused the script: " + split.error->message);
    statements = split.statements.size();
  }
  const std::string url = bench::databaseUrl();
  const std::string sql = "select g as id, 'row ' || g as name from generate_series(1, 50) g where g % 3 = 0";
  const Measured check = median(21, [&] {
    return measure({sidecar}, {{"CMD_TO_RUN", "checkQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}}, "/dev/null", false);
  });
  const Measured run = median(21, [&] {
    return measure({sidecar}, {{"CMD_TO_RUN", "execQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}}, "/dev/null", false);
  });
  std::printf("check: splitting a text into statements with PostgreSQL's parser, and one simple query checked\n");
  std::printf("  a script of %5.2f MB (%zu statements) split   %7.0f ms wall %7.0f ms cpu   (median of 3)\n",
              static_cast<double>(script.size()) / 1e6, statements, bench::median(splits), bench::median(splitCpus));
  std::printf("  checkQuery of one simple query     %7.1f ms   (median of 21; the page's goal from the stream's end "
              "to \"checked\" is <= 150 ms, see bench:db)\n",
              check.seconds * 1000);
  std::printf("  execQuery of the same query        %7.1f ms\n\n", run.seconds * 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binDir = [&] {
    std::string self = argv[0];
    return self.substr(0, self.rfind('/') + 1);
  }();
  const std::string sidecar = binDir + "sidecar";
  const std::string which = argc > 1 ? argv[1] : "all";
  try {
    if (which == "all" || which == "query") benchExecQuery(sidecar);
    if (which == "all" || which == "cut") benchRowLimit(sidecar);
    if (which == "all" || which == "relay") benchRelay(sidecar, binDir + "stream_server");
    if (which == "all" || which == "startup") benchStartUp(sidecar);
    if (which == "all" || which == "guard") benchGuard();
    if (which == "all" || which == "probe") benchLocalServerProbe(sidecar, binDir + "stream_server");
    if (which == "all" || which == "check") benchCheck(sidecar);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench: %s\n", error.what());
    return 1;
  }
}
