// execQuery against a real throw-away PostgreSQL server (see with_postgres.sh).

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "sidecar.h"
#include "silent_listener.h"

using namespace testing_support;

namespace {

std::string connectionString(const std::string& password) {
  return "host=" + requiredEnv("PGHOST") + " port=" + requiredEnv("PGPORT") + " user=" + requiredEnv("PGUSER") +
         " password=" + password + " dbname=" + requiredEnv("PGDATABASE") + " sslmode=disable";
}

std::string goodConnection() {
  return connectionString(requiredEnv("PGPASSWORD"));
}

Finished query(const std::string& sql, const std::string& url = goodConnection()) {
  return run(kSidecar, minimalEnvironment({{"CMD_TO_RUN", "execQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}}));
}

void expectDocument(const std::string& sql, const std::string& document) {
  SCOPED_TRACE(sql);
  const Finished result = query(sql);
  EXPECT_EQ(result.out, document + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

std::string errorDocument(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"columns":null,"rows":null,"error":")" + escaped + "\"}";
}

}  // namespace

TEST(ExecQuery, ResultDocuments) {
  struct Case {
    std::string sql, document;
  } cases[] = {
      {"select 1 as id, 'x' as name", R"({"columns":["id","name"],"rows":[{"id":1,"name":"x"}],"error":null})"},
      {"select 1 as a where false", R"({"columns":["a"],"rows":[],"error":null})"},
      {"create temp table t(x int); insert into t values (1); update t set x = 2",
       R"({"columns":[],"rows":[],"error":null})"},
      {" \n\t ", R"({"columns":[],"rows":[],"error":null})"},
      {"select 1 as a, 2 as a", R"({"columns":["a","a"],"rows":[{"a":2}],"error":null})"},
      // Keys sorted by their bytes; columns keep the result's order.
      {R"(select 1 as b, 2 as a, 3 as "B", 4 as "é")",
       R"({"columns":["b","a","B","é"],"rows":[{"B":3,"a":2,"b":1,"é":4}],"error":null})"},
      {"select g from generate_series(1, 3) g", R"({"columns":["g"],"rows":[{"g":1},{"g":2},{"g":3}],"error":null})"},
      // Several statements: the first one with a row description is reported.
      {"select 1 as a; select 2 as b", R"({"columns":["a"],"rows":[{"a":1}],"error":null})"},
      {"create temp table u(x int); select 5 as five; select 6 as six",
       R"({"columns":["five"],"rows":[{"five":5}],"error":null})"},
      {"select 1 as a from pg_class where false; select 2 as b", R"({"columns":["a"],"rows":[],"error":null})"},
      {"select 'line\nbreak' as t, 'quote\"' as q",
       R"({"columns":["t","q"],"rows":[{"q":"quote\"","t":"line\nbreak"}],"error":null})"},
  };
  for (const auto& c : cases) expectDocument(c.sql, c.document);
}

TEST(ExecQuery, ValueForms) {
  expectDocument(
      "set timezone = 'UTC'; select null::int as n, true as t, false as f, 9007199254740993::bigint as big, "
      "(-32768)::smallint as small, 1.5::float8 as d, 1.1::float4 as r, 1e-7::float8 as tiny, 1e21::float8 as huge, "
      "1.50::numeric as num, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid as id, '{\"k\": [1, 2]}'::jsonb as j, "
      "array[1,2] as arr, '$1.50'::money as m, 'x'::char(3) as ch, 'v'::varchar as vc, 'c'::\"char\" as qc, "
      "'1 day'::interval as iv",
      R"({"columns":["n","t","f","big","small","d","r","tiny","huge","num","id","j","arr","m","ch","vc","qc","iv"],)"
      R"("rows":[{"arr":"{1,2}","big":9007199254740993,"ch":"x  ","d":1.5,"f":false,"huge":1e+21,"id":"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",)"
      R"("iv":"1 day","j":"{\"k\": [1, 2]}","m":"$1.50","n":null,"num":"1.50","qc":"c","r":1.1,"small":-32768,"t":true,"tiny":1e-7,"vc":"v"}],"error":null})");

  expectDocument(R"(select '\x6869'::bytea as b, '\x68ff69'::bytea as bad)",
                 R"({"columns":["b","bad"],"rows":[{"b":"hi","bad":"h�i"}],"error":null})");
  expectDocument(R"(set bytea_output = 'escape'; select '\x6869'::bytea as b, '\x68ff5c'::bytea as bad)",
                 R"({"columns":["b","bad"],"rows":[{"b":"hi","bad":"h�\\"}],"error":null})");

  expectDocument(
      "set timezone = 'UTC'; select '2024-01-30 02:07:32.5'::timestamp as ts, '2024-01-30'::date as d, "
      "'12:34:56'::time as tm, '24:00:00'::time as midnight, '12:34:56.789+05:30'::timetz as tz, "
      "'infinity'::timestamp as inf, '-infinity'::date as neg, '2024-01-30 02:07:32+00'::timestamptz as utc, "
      "'0001-06-01 BC'::date as bc1",
      R"({"columns":["ts","d","tm","midnight","tz","inf","neg","utc","bc1"],"rows":[{"bc1":"0000-06-01T00:00:00Z",)"
      R"("d":"2024-01-30T00:00:00Z","inf":"infinity","midnight":"0000-01-02T00:00:00Z","neg":"-infinity",)"
      R"("tm":"0000-01-01T12:34:56Z","ts":"2024-01-30T02:07:32.5Z","tz":"0000-01-01T12:34:56.789+05:30",)"
      R"("utc":"2024-01-30T02:07:32Z"}],"error":null})");
  expectDocument("set timezone = 'Asia/Kolkata'; select '2024-01-30 02:07:32+00'::timestamptz as t",
                 R"({"columns":["t"],"rows":[{"t":"2024-01-30T07:37:32+05:30"}],"error":null})");
  // Local mean time before 1892 had an offset with seconds; the instant is kept.
  expectDocument("set timezone = 'Europe/Amsterdam'; select '1900-01-01 00:00:00+00'::timestamptz as t",
                 R"({"columns":["t"],"rows":[{"t":"1900-01-01T00:19:00+00:19"}],"error":null})");
}

TEST(ExecQuery, ErrorDocuments) {
  struct Case {
    std::string sql, error;
  } cases[] = {
      {"selec 1", R"(ERROR: syntax error at or near "selec")"},
      {"select * from no_such_table", R"(ERROR: relation "no_such_table" does not exist)"},
      // Rows already sent do not survive a later error.
      {"select 1 / (5 - g) as v from generate_series(1, 10) g", "ERROR: division by zero"},
      {"select 1 as a; update no_such_table set x = 1", R"(ERROR: relation "no_such_table" does not exist)"},
      // The server's error wins over a value that has no JSON form.
      {"select case when g = 1 then 'NaN'::float8 else 1 / (3 - g) end as v from generate_series(1, 5) g",
       "ERROR: division by zero"},
      {"copy (select 1) to stdout; select 1 / 0", "ERROR: division by zero"},
      {"create temp table c(x int); copy c from stdin",
       "ERROR: COPY from stdin failed: COPY FROM STDIN is not supported"},
  };
  for (const auto& c : cases) expectDocument(c.sql, errorDocument(c.error));
}

TEST(ExecQuery, LaterStatementsStillRunAfterTheDocument) {
  expectDocument("drop table if exists later_ran; select 1 as a; select 2 as b; create table later_ran(x int)",
                 R"({"columns":["a"],"rows":[{"a":1}],"error":null})");
  expectDocument("select count(*) as n from later_ran", R"({"columns":["n"],"rows":[{"n":0}],"error":null})");
  expectDocument("drop table later_ran", R"({"columns":[],"rows":[],"error":null})");
}

TEST(ExecQuery, ValuesWithoutAJsonFormEndTheRun) {
  struct Case {
    std::string sql, message;
  } cases[] = {
      {"select 'NaN'::float8 as v", "Error marshalling to JSON: unsupported value: NaN"},
      {"select 1 as ok union all select 'Infinity'::float4", "Error marshalling to JSON: unsupported value: +Inf"},
      {"select '0002-01-01 BC'::date as d", "Error marshalling to JSON: year outside of range [0,9999]: 0002-01-01 BC"},
      {"select '10000-01-01 00:00:00'::timestamp as t",
       "Error marshalling to JSON: year outside of range [0,9999]: 10000-01-01 00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    expectFatal(query(c.sql), c.message);
  }
}

TEST(ExecQuery, ConnectionFailuresAreAnswers) {
  const auto expectError = [](const std::string& url, const std::string& part) {
    SCOPED_TRACE(url);
    const Finished result = query("select 1", url);
    EXPECT_TRUE(result.out.starts_with(R"({"columns":null,"rows":null,"error":")")) << result.out;
    EXPECT_NE(result.out.find(part), std::string::npos) << result.out;
    EXPECT_TRUE(result.out.ends_with("\"}\n")) << "trailing line breaks are trimmed: " << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
  };
  expectError(connectionString("wrong"),
              R"(FATAL:  password authentication failed for user \")" + requiredEnv("PGUSER"));
  std::string tls = goodConnection();
  tls.replace(tls.find("sslmode=disable"), 15, "sslmode=require");
  expectError(tls, "server does not support SSL, but SSL was required");
  expectError("host=127.0.0.1 port=1 user=x dbname=x sslmode=disable", "Connection refused");
  expectDocument("select 1", R"({"columns":["?column?"],"rows":[{"?column?":1}],"error":null})");
  EXPECT_EQ(query("select 1", "not a connection string").out,
            errorDocument(R"(missing "=" after "not" in connection info string)") + "\n");
  EXPECT_EQ(query("select 1", "host='unterminated").out,
            errorDocument("unterminated quoted string in connection info string") + "\n");
}

TEST(ExecQuery, QuotedConnectionValues) {
  expectDocument(R"(drop role if exists "odd user"; create role "odd user" login password 'p w''x\')",
                 R"({"columns":[],"rows":[],"error":null})");
  const std::string url = "host=" + requiredEnv("PGHOST") + " port = " + requiredEnv("PGPORT") +
                          R"( user='odd user' password='p w\'x\\' dbname=)" + requiredEnv("PGDATABASE") +
                          " sslmode=disable";
  const Finished result = query("select current_user as u", url);
  EXPECT_EQ(result.out, R"({"columns":["u"],"rows":[{"u":"odd user"}],"error":null})"
                        "\n");
}

TEST(ExecQuery, LeftOutKeywordsComeFromTheClientEnvironment) {
  Environment variables{{"CMD_TO_RUN", "execQuery"}, {"DB_URL", "sslmode=disable"}, {"DB_QUERY", "select 7 as seven"}};
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"})
    variables[name] = requiredEnv(name);
  const Finished result = run(kSidecar, minimalEnvironment(variables));
  EXPECT_EQ(result.out, R"({"columns":["seven"],"rows":[{"seven":7}],"error":null})"
                        "\n");
}

TEST(ExecQuery, LargeValueStaysOnOneLine) {
  const Finished result = query("select repeat('x', 5000000) as big, 'a' || chr(10) || 'b' as nl");
  ASSERT_EQ(result.exitCode, 0);
  EXPECT_EQ(
      result.out.size(),
      std::string(R"({"columns":["big","nl"],"rows":[{"big":"","nl":"a\nb"}],"error":null})").size() + 5000000 + 1);
  EXPECT_EQ(result.out.find('\n'), result.out.size() - 1);
}

namespace {

Environment queryEnvironment(const std::string& sql, const Environment& extra = {}) {
  Environment variables{{"CMD_TO_RUN", "execQuery"}, {"DB_URL", goodConnection()}, {"DB_QUERY", sql}};
  for (const auto& [name, value] : extra) variables[name] = value;
  return minimalEnvironment(variables);
}

// One value from the cluster through psql, as the worker's peer sees it.
std::string psqlValue(const std::string& sql) {
  Environment variables;
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}) variables[name] = requiredEnv(name);
  const Finished result = run(toolPath("psql"), minimalEnvironment(variables), {"-XAtqc", sql});
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Backends other than psql's own whose running statement carries `marker`.
int activeStatementsMarked(const std::string& marker) {
  return std::stoi(psqlValue("select count(*) from pg_stat_activity where state = 'active' and pid <> "
                             "pg_backend_pid() and query like '%" + marker + "%'"));
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// A stopped worker must not leave its statement running: it sends the server a
// cancel request before it ends by the signal it got.
TEST(ExecQuery, StopSignalsCancelTheStatementOnTheServer) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::string marker = "stop_marker_" + std::to_string(signal);
    ChildProcess worker(kSidecar, {}, queryEnvironment("select pg_sleep(30) as " + marker));
    ASSERT_TRUE(waitFor([&] { return activeStatementsMarked(marker) == 1; }, std::chrono::seconds(20)));
    const auto stopped = std::chrono::steady_clock::now();
    worker.kill(signal);
    const Finished result = worker.finish();
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.out, "");
    // Far below the 30 s the statement would otherwise run (it takes milliseconds).
    EXPECT_TRUE(waitFor([&] { return activeStatementsMarked(marker) == 0; }, std::chrono::seconds(10)));
    std::cout << "statement gone from pg_stat_activity "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()
              << " ms after the signal\n";
  }
}

// The environment holds at most 128 KiB per variable; longer texts come on standard input.
TEST(ExecQuery, LongTextsOnStandardInput) {
  std::string script = "create temp table filler(x int);\n";
  int inserts = 0;
  for (; script.size() < 5 * 1024 * 1024; ++inserts) script += "insert into filler values (1);\n";
  script += "select count(*) as n from filler";
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "corvane_long_script.sql";
  {
    std::ofstream out(file, std::ios::binary);
    out << script;
  }
  Environment variables = queryEnvironment("", {{"INPUT_ON_STDIN", "DB_QUERY"}});
  variables.erase("DB_QUERY");
  const Finished result =
      run("/bin/sh", variables, {"-c", "exec \"$0\" < \"$1\"", kSidecar, file.string()});
  std::filesystem::remove(file);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.substr(0, 200),
            R"({"columns":["n"],"rows":[{"n":)" + std::to_string(inserts) + R"(}],"error":null})" "\n");

  // Without the variable, standard input is not read: DB_QUERY comes from the environment.
  EXPECT_EQ(run("/bin/sh", queryEnvironment("select 2 as b"), {"-c", "echo 'select 1 as a' | \"$0\"", kSidecar}).out,
            R"({"columns":["b"],"rows":[{"b":2}],"error":null})" "\n");
  // An empty standard input is an unset DB_QUERY.
  expectFatal(run("/bin/sh", variables, {"-c", "exec \"$0\" < /dev/null", kSidecar}),
              "DB_QUERY environment variable is not set");
}

// Texts longer than the 128 KiB one environment variable can hold come on
// standard input; the variable itself is then ignored.
TEST(ExecQuery, TextNamedByInputOnStdinIsReadFromStandardInput) {
  const std::string sql = "select 'long' as a -- " + std::string(200000, 'x') + "\n; select 2";
  const std::filesystem::path input = std::filesystem::temp_directory_path() / ("exec-query-test-" + std::to_string(::getpid()) + ".sql");
  {
    std::ofstream file(input, std::ios::binary);
    file << sql;
  }
  const Finished result = run(kSidecar,
                              minimalEnvironment({{"CMD_TO_RUN", "execQuery"},
                                                  {"DB_URL", goodConnection()},
                                                  {"DB_QUERY", "select 'from the environment' as a"},
                                                  {"INPUT_ON_STDIN", "DB_QUERY"}}),
                              {}, input);
  std::filesystem::remove(input);
  EXPECT_EQ(result.out, R"({"columns":["a"],"rows":[{"a":"long"}],"error":null})" "\n");
  EXPECT_EQ(result.err, "");
}

namespace {

// The line form, as the front end asks for it, with optional limits.
Finished queryLines(const std::string& sql, Environment extra = {}) {
  Environment variables{
      {"CMD_TO_RUN", "execQuery"}, {"DB_URL", goodConnection()}, {"DB_QUERY", sql}, {"RESULT_FORM", "lines"}};
  for (auto& [name, value] : extra) variables[name] = value;
  return run(kSidecar, minimalEnvironment(variables));
}

const std::string kEnd = R"({"error":null,"cut":false,"command":null})";

void expectLines(const std::string& sql, const std::string& lines) {
  SCOPED_TRACE(sql);
  const Finished result = queryLines(sql);
  EXPECT_EQ(result.out, lines);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace

TEST(ExecQueryLines, RowsColumnByColumnInColumnOrder) {
  struct Case {
    std::string sql, lines;
  } cases[] = {
      {"create temp table artist(id int, name text); create temp table track(artist int, name text);"
       "insert into artist values (1, 'Bach'); insert into track values (1, 'Air'), (1, null);"
       "select a.name, t.name from artist a join track t on t.artist = a.id order by t.name",
       R"({"columns":["name","name"],"bigints":[],"types":[25,25]})"
       "\n"
       R"({"count":2,"values":[["Bach","Bach"],["Air",null]]})"
       "\n" +
           kEnd + "\n"},
      {"select 9007199254740993::bigint as big, md5('a') as hash, null::bigint as none, 1 as n, 2 as n",
       R"({"columns":["big","hash","none","n","n"],"bigints":[0,2],"types":[20,25,20,23,23]})"
       "\n"
       R"({"count":1,"values":[["9007199254740993"],["0cc175b9c0f1b6a831c399e269772661"],[null],[1],[2]]})"
       "\n" +
           kEnd + "\n"},
      // What JSON cannot hold comes as the server's text instead of ending the run.
      {"set timezone = 'UTC'; select 'NaN'::float8 as nan, 'Infinity'::float4 as inf, '-Infinity'::float8 as neg, "
       "'10000-01-01'::date as far, '0002-01-01 BC'::date as bc, '2024-01-30 02:07:32+00'::timestamptz as t, "
       "true as b, '\\x6869'::bytea as bytes, 1.50::numeric as num",
       R"({"columns":["nan","inf","neg","far","bc","t","b","bytes","num"],"bigints":[],"types":[701,700,701,1082,1082,1184,16,17,1700]})"
       "\n"
       R"({"count":1,"values":[["NaN"],["Infinity"],["-Infinity"],["10000-01-01"],["0002-01-01 BC"],["2024-01-30T02:07:32Z"],[true],["\\x6869"],["1.50"]]})"
       "\n" +
           kEnd + "\n"},
      {"select 1 as a where false", R"({"columns":["a"],"bigints":[],"types":[23]})"
                                    "\n" +
                                        kEnd + "\n"},
      {"create temp table u(x int); insert into u values (1), (2), (3); update u set x = x + 1",
       R"({"error":null,"cut":false,"command":"UPDATE 3"})"
       "\n"},
      {"create temp table v(x int)", R"({"error":null,"cut":false,"command":"CREATE TABLE"})"
                                     "\n"},
      {"selec 1", R"({"error":"ERROR: syntax error at or near \"selec\"","cut":false,"command":null})"
                  "\n"},
  };
  for (const auto& c : cases) expectLines(c.sql, c.lines);
}

TEST(ExecQueryLines, TheEndCountsTheStatementsWhenSeveralGaveResults) {
  struct Case {
    std::string sql, end;
  } cases[] = {
      {"select 1 as a; select 2 as b", R"({"error":null,"cut":false,"command":null,"statements":2,"resultSets":2})"},
      {"create temp table w(x int); select 1 as a; insert into w values (1); select 2 as b; select 3 as c",
       R"({"error":null,"cut":false,"command":null,"statements":5,"resultSets":3})"},
      {"select 1 as a; select 2 as b where false", R"({"error":null,"cut":false,"command":null,"statements":2,"resultSets":2})"},
      {"select 1 as a; create temp table y(x int)", kEnd},
      // A later statement that fails fails the text: its first result is no answer.
      {"select 1 as a; select 2 as b; select 1 / 0 as c",
       R"({"error":"ERROR: division by zero","cut":false,"command":null})"},
      {"select 1 as a; select 2 as b; select * from nowhere_to_be_found",
       R"({"error":"ERROR: relation \"nowhere_to_be_found\" does not exist","cut":false,"command":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Finished result = queryLines(c.sql);
    EXPECT_TRUE(result.out.ends_with("\n" + c.end + "\n")) << result.out;
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST(ExecQueryLines, AFailingLaterStatementUndoesTheChangesOfTheText) {
  queryLines("drop table if exists kept_or_not; create table kept_or_not(x int)");
  const Finished failed = queryLines("insert into kept_or_not values (1); select 1 as a; select 1 / 0 as b");
  EXPECT_TRUE(failed.out.ends_with(R"({"error":"ERROR: division by zero","cut":false,"command":null})"
                                   "\n"))
      << failed.out;
  EXPECT_TRUE(queryLines("select count(*)::int as n from kept_or_not").out.find(R"("values":[[0]])") != std::string::npos);
  queryLines("drop table kept_or_not");
}

TEST(ExecQueryLines, AnErrorAfterRowsComesLast) {
  const Finished result = queryLines("select 1 / (3000 - g) as v from generate_series(1, 5000) g");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(result.out.starts_with(R"({"columns":["v"],"bigints":[],"types":[23]})"
                                     "\n"
                                     R"({"count":100,"values":[[0,0,)"))
      << "the first batch goes out before the error";
  EXPECT_TRUE(result.out.ends_with(R"({"error":"ERROR: division by zero","cut":false,"command":null})"
                                   "\n"))
      << result.out.substr(result.out.size() - std::min<std::size_t>(result.out.size(), 200));
}

TEST(ExecQueryLines, RowsComeInBatchesAScreenfulFirst) {
  const Finished result = queryLines("select g from generate_series(1, 200000) g");
  ASSERT_EQ(result.exitCode, 0);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(result.out.substr(start, end - start));
  }
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, 32), R"({"count":100,"values":[[1,2,3,4,)");
  EXPECT_TRUE(lines[1].ends_with(",99,100]]}")) << "a screenful first";
  std::size_t rows = 0, values = 0;
  for (const auto& line : lines) {
    if (!line.starts_with(R"({"count":)")) continue;
    rows += std::stoul(line.substr(9));
    values += static_cast<std::size_t>(std::count(line.begin(), line.end(), ','));  // one before the values
  }
  EXPECT_EQ(rows, 200000u);
  EXPECT_EQ(values, 200000u);
  EXPECT_EQ(lines.back(), kEnd);
}

TEST(ExecQueryLimits, ReadingStopsAtTheLimitAndTheDocumentSaysSo) {
  // Far more rows than the limit: the server is told to stop, the run ends at once.
  const Finished lines = queryLines("select g from generate_series(1, 50000000) g", {{"ROW_LIMIT", "3"}});
  EXPECT_EQ(lines.out, R"({"columns":["g"],"bigints":[],"types":[23]})"
                       "\n"
                       R"({"count":3,"values":[[1,2,3]]})"
                       "\n"
                       R"({"error":null,"cut":true,"command":null})"
                       "\n");
  EXPECT_EQ(lines.exitCode, 0);

  // Exactly as many rows as the limit: nothing was cut.
  EXPECT_EQ(queryLines("select g from generate_series(1, 3) g", {{"ROW_LIMIT", "3"}}).out,
            R"({"columns":["g"],"bigints":[],"types":[23]})"
            "\n"
            R"({"count":3,"values":[[1,2,3]]})"
            "\n" +
                kEnd + "\n");

  // Wide rows stop at the byte limit; the first row always comes.
  EXPECT_EQ(queryLines("select repeat('x', 10) as t from generate_series(1, 1000)", {{"BYTE_LIMIT", "25"}}).out,
            R"({"columns":["t"],"bigints":[],"types":[25]})"
            "\n"
            R"({"count":2,"values":[["xxxxxxxxxx","xxxxxxxxxx"]]})"
            "\n"
            R"({"error":null,"cut":true,"command":null})"
            "\n");

  // The one-line form adds a key.
  Environment variables{{"CMD_TO_RUN", "execQuery"},
                        {"DB_URL", goodConnection()},
                        {"DB_QUERY", "select g from generate_series(1, 10) g"},
                        {"ROW_LIMIT", "2"}};
  EXPECT_EQ(run(kSidecar, minimalEnvironment(variables)).out,
            R"({"columns":["g"],"rows":[{"g":1},{"g":2}],"error":null,"cut":true})"
            "\n");

  // The statement was cancelled: soon nothing of it is left running on the server.
  const std::string stillRunning =
      "select count(*) as n from pg_stat_activity where query like 'select g from generate_series(1, 50000000)%'";
  std::string left;
  for (int attempt = 0; attempt < 100; ++attempt) {
    left = query(stillRunning).out;
    if (left == R"({"columns":["n"],"rows":[{"n":0}],"error":null})"
                "\n")
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, R"({"columns":["n"],"rows":[{"n":0}],"error":null})"
                  "\n");
}

TEST(ExecQueryLimits, BadSettingsAreFatal) {
  expectFatal(queryLines("select 1", {{"ROW_LIMIT", "lots"}}), "Invalid value for ROW_LIMIT");
  expectFatal(queryLines("select 1", {{"CONNECT_TIMEOUT", "1.5"}}), "Invalid value for CONNECT_TIMEOUT");
  expectFatal(queryLines("select 1", {{"CONNECT_TIMEOUT", "1"}}), "Invalid value for CONNECT_TIMEOUT");
  expectFatal(queryLines("select 1", {{"BYTE_LIMIT", "0"}}), "Invalid value for BYTE_LIMIT");
  expectFatal(queryLines("select 1", {{"RESULT_FORM", "xml"}}), "Invalid value for RESULT_FORM");
}

TEST(ExecQueryConnecting, AServerThatNeverAnswersIsGivenUpAtTheTimeout) {
  const SilentListener listener;
  const std::string url = "host=127.0.0.1 port=" + std::to_string(listener.port()) + " user=x dbname=x sslmode=disable";
  const std::string expected = "The server at 127.0.0.1:" + std::to_string(listener.port()) + " did not answer within ";
  struct Case {
    const char* name;
    std::string url;
    Environment extra;
    std::string seconds;
  } cases[] = {
      {"the setting", url, {{"CONNECT_TIMEOUT", "2"}}, "2"},
      {"the connection string's own", url + " connect_timeout=3", {{"CONNECT_TIMEOUT", "2"}}, "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment extra = c.extra;
    extra["DB_URL"] = c.url;
    const Finished result = queryLines("select 1", extra);
    EXPECT_EQ(result.out, R"({"error":")" + expected + c.seconds + R"( s","cut":false,"command":null,"connectFailed":true})"
                                                                      "\n");
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST(ExecQueryConnecting, OnlyAFailureToConnectIsMarkedAsSuch) {
  const std::string refused = queryLines("select 1", {{"DB_URL", connectionString("wrong")}}).out;
  EXPECT_TRUE(refused.ends_with(R"(,"connectFailed":true})"
                                "\n"))
      << refused;
  const std::string failed = queryLines("select * from nowhere_at_all").out;
  EXPECT_EQ(failed.find("connectFailed"), std::string::npos) << failed;
}
