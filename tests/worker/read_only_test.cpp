// execQuery on a connection without "Allow changes to data" against a real
// throw-away PostgreSQL server (see with_postgres.sh): what the guard refuses,
// what it runs, and that the server is unchanged afterwards, as a separate
// connection sees it. Also how texts run on a connection that allows changes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sidecar.h"

using namespace testing_support;

namespace {

std::string connection() { return clusterConnection(); }

Finished query(const std::string& sql, bool readOnly, const Environment& extra = {}) {
  Environment variables{{"CMD_TO_RUN", "execQuery"}, {"DB_URL", connection()}, {"DB_QUERY", sql}};
  if (readOnly) variables["DB_READ_ONLY"] = "1";
  for (const auto& [name, value] : extra) variables[name] = value;
  return run(kSidecar, minimalEnvironment(variables));
}

// What psql, a client of its own, prints for `sql` (unaligned, tuples only).
std::string psql(const std::string& sql) {
  Environment variables;
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}) variables[name] = requiredEnv(name);
  const Finished result = run(toolPath("psql"), minimalEnvironment(variables), {"-XAtq", "-v", "ON_ERROR_STOP=1", "-c", sql});
  EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.err;
  return result.out;
}

std::string errorDocument(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"columns":null,"rows":null,"error":")" + escaped + "\"}\n";
}

const std::string kProgramMark =
    (std::filesystem::temp_directory_path() / ("corvane_guard_" + std::to_string(::getpid()))).string();

// Everything the texts below could change: the tables, views and other
// relations outside the catalogues, the rows, the sequence, prepared
// transactions and stored settings, and the file a COPY TO PROGRAM would make.
std::string serverState() {
  return psql(
             "select concat_ws(' | ', (select string_agg(n.nspname || '.' || c.relname || ':' || c.relkind::text, ',' "
             "order by 1) from pg_class c join pg_namespace n on n.oid = c.relnamespace where n.nspname not in "
             "('pg_catalog', 'information_schema') and n.nspname not like 'pg_toast%' and n.nspname not like "
             "'pg_temp%'), (select string_agg(x::text, ',' order by x) from guarded), (select last_value || ' ' || "
             "is_called from s), (select count(*) from pg_prepared_xacts), (select count(*) from pg_db_role_setting))") +
         (std::filesystem::exists(kProgramMark) ? "program ran" : "no program ran");
}

class ReadOnlyRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    psql(
        "drop table if exists guarded, x, y, t cascade; drop sequence if exists s; "
        "create table guarded(x int); insert into guarded values (1), (2); create sequence s; "
        "create or replace procedure p() language sql as $$ insert into guarded values (9) $$; "
        "create or replace function writer() returns int language plpgsql as "
        "$$ begin insert into guarded values (8); return 1; end $$");
  }
};

std::string refusalStart(const std::string& kind) {
  return R"({"columns":null,"rows":null,"error":"ERROR: cannot execute )" + kind + " in a read-only transaction: ";
}

}  // namespace

// Each text that would change the server, or lift the guard for a later
// statement, is refused before it reaches the server.
TEST_F(ReadOnlyRuns, TheGuardRefusesChangesWhateverTheTextSays) {
  struct Case {
    std::string sql, kind;
  } cases[] = {
      {"insert into guarded values (1)", "INSERT"},
      {"create table t(x int)", "CREATE TABLE"},
      {"select 1 as a; delete from guarded", "DELETE"},
      {"begin; update guarded set x = 2; commit", "UPDATE"},
      {"begin read write; create table t(); commit", "BEGIN READ WRITE"},
      {"set default_transaction_read_only = off; create table t()", "SET default_transaction_read_only"},
      {"set session characteristics as transaction read write; create table t()", "SET SESSION CHARACTERISTICS"},
      {"reset all; create table t()", "RESET ALL"},
      {"commit; create table t()", "COMMIT"},
      {"discard all; create table t()", "DISCARD ALL"},
      {"set transaction_read_only = off; create table t()", "SET transaction_read_only"},
      {"set transaction read write; create table t()", "SET TRANSACTION READ WRITE"},
      {"select ';' as a; delete from guarded where x = 1", "DELETE"},
      {"with d as (delete from guarded returning *) select * from d", "DELETE"},
      {"select * from guarded for update", "SELECT FOR UPDATE"},
      {"explain analyze delete from guarded", "DELETE"},
      {"do $$ begin create table x(); end $$", "DO"},
      {"copy guarded to program 'touch " + kProgramMark + "'", "COPY TO PROGRAM"},
      {"call p()", "CALL"},
      {"select 1 into y", "SELECT INTO"},
      {"truncate guarded", "TRUNCATE TABLE"},
  };
  const std::string before = serverState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Finished result = query(c.sql, true);
    EXPECT_TRUE(result.out.starts_with(refusalStart(c.kind))) << result.out;
    EXPECT_TRUE(result.out.ends_with("turn on \\\"Allow changes to data\\\".\"}\n")) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(serverState(), before);
  }
}

TEST_F(ReadOnlyRuns, TextTheParserCannotReadIsRefusedWithItsMessage) {
  EXPECT_EQ(query("selec 1", true).out,
            errorDocument("ERROR: syntax error at or near \"selec\" (line 1, column 1). A read-only connection runs "
                          "only SQL that the PostgreSQL 15 parser reads; a connection with \"Allow changes to data\" "
                          "on is not checked."));
}

// Keywords inside comments, strings and dollar quotes are no statements.
TEST_F(ReadOnlyRuns, ReadingTextsRun) {
  struct Case {
    std::string sql, document;
  } cases[] = {
      {"select $$; create table x()$$ as t", R"json({"columns":["t"],"rows":[{"t":"; create table x()"}],"error":null})json"},
      {"/* ; drop table guarded */ select 1 as a", R"({"columns":["a"],"rows":[{"a":1}],"error":null})"},
      {"select 'a; delete from guarded' as t -- ; drop table guarded",
       R"({"columns":["t"],"rows":[{"t":"a; delete from guarded"}],"error":null})"},
      {"select count(*) as n from guarded; select 2 as b; table guarded",
       R"({"columns":["n"],"rows":[{"n":2}],"error":null})"},
      {"begin; select sum(x) as s from guarded; commit", R"({"columns":["s"],"rows":[{"s":3}],"error":null})"},
      {"set timezone = 'UTC'; select '2024-01-02 03:04:05+00'::timestamptz as t",
       R"({"columns":["t"],"rows":[{"t":"2024-01-02T03:04:05Z"}],"error":null})"},
      {"explain (costs off) delete from guarded",
       R"({"columns":["QUERY PLAN"],"rows":[{"QUERY PLAN":"Delete on guarded"},{"QUERY PLAN":"  ->  Seq Scan on guarded"}],"error":null})"},
      {"show transaction_read_only", R"({"columns":["transaction_read_only"],"rows":[{"transaction_read_only":"on"}],"error":null})"},
      {"copy (select 1) to stdout; select 0.1::float8 + 0.2::float8 as f",
       R"({"columns":["f"],"rows":[{"f":0.30000000000000004}],"error":null})"},
  };
  const std::string before = serverState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Finished result = query(c.sql, true);
    EXPECT_EQ(result.out, c.document + "\n");
    EXPECT_EQ(result.err, "");
  }
  EXPECT_EQ(serverState(), before);
}

// What the guard cannot judge (a function that writes, settings changed by a
// function) meets the server's read-only transaction, whose snapshot is taken
// before the text runs, so nothing can make it read-write.
TEST_F(ReadOnlyRuns, TheServersReadOnlyTransactionStopsWhatTheGuardLetsThrough) {
  struct Case {
    std::string sql, error;
  } cases[] = {
      {"select writer()", "ERROR: cannot execute INSERT in a read-only transaction"},
      {"select set_config('transaction_read_only', 'off', true); select writer()",
       "ERROR: transaction read-write mode must be set before any query"},
      {"select set_config('default_transaction_read_only', 'off', false); select writer()",
       "ERROR: cannot execute INSERT in a read-only transaction"},
      {"select nextval('s')", "ERROR: cannot execute nextval() in a read-only transaction"},
      // The price of that snapshot: the isolation level cannot be chosen.
      {"set transaction isolation level serializable; select 1",
       "ERROR: SET TRANSACTION ISOLATION LEVEL must be called before any query"},
  };
  const std::string before = serverState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(query(c.sql, true).out, errorDocument(c.error));
    EXPECT_EQ(serverState(), before);
  }
}

// The line form's command tag is the text's own, not that of the worker's
// ROLLBACK; limits cut as before.
TEST_F(ReadOnlyRuns, CommandTagsAndLimitsAreTheTexts) {
  EXPECT_EQ(query("set search_path = public", true, {{"RESULT_FORM", "lines"}}).out,
            R"({"error":null,"cut":false,"command":"SET"})"
            "\n");
  EXPECT_EQ(query("select g from generate_series(1, 1000) g", true, {{"RESULT_FORM", "lines"}, {"ROW_LIMIT", "2"}}).out,
            R"({"columns":["g"],"bigints":[],"types":[23]})"
            "\n"
            R"({"count":2,"values":[[1,2]]})"
            "\n"
            R"({"error":null,"cut":true,"command":null})"
            "\n");
}

// A connection that allows changes: texts run as before, in a transaction of
// the worker's when they fit in one (so that its settings end with the run),
// else as sent.
TEST_F(ReadOnlyRuns, ConnectionsThatAllowChangesRunTheTextAsBefore) {
  psql("drop table if exists deferred; create table deferred(x int unique deferrable initially deferred)");
  struct Case {
    std::string sql, document;
  } cases[] = {
      {"insert into deferred values (1)", R"({"columns":[],"rows":[],"error":null})"},
      // The worker's COMMIT checks the deferred constraint; its failure is the run's error.
      {"insert into deferred values (2), (2)",
       R"({"columns":null,"rows":null,"error":"ERROR: duplicate key value violates unique constraint \"deferred_x_key\""})"},
      {"begin; insert into deferred values (3), (3); commit",
       R"({"columns":null,"rows":null,"error":"ERROR: duplicate key value violates unique constraint \"deferred_x_key\""})"},
      {"begin; insert into deferred values (4); commit; select count(*) as n from deferred",
       R"({"columns":["n"],"rows":[{"n":2}],"error":null})"},
      // Statements that cannot run inside a transaction block run as sent.
      {"vacuum deferred", R"({"columns":[],"rows":[],"error":null})"},
      {"create index concurrently deferred_x on deferred(x)", R"({"columns":[],"rows":[],"error":null})"},
      {"select 1 / 3.0::float8 as f", R"({"columns":["f"],"rows":[{"f":0.3333333333333333}],"error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const Finished result = query(c.sql, false);
    EXPECT_EQ(result.out, c.document + "\n");
    EXPECT_EQ(result.err, "");
  }
  // What the runs committed, and nothing of the failed ones.
  EXPECT_EQ(psql("select string_agg(x::text, ',' order by x) from deferred"), "1,4\n");
}
