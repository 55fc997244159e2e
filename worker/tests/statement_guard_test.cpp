#include "statement_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Refused {
  std::string sql;
  std::size_t statement, line, column, offset;
  std::string kind, reason;
};

std::string describe(const std::optional<Refusal>& refusal) {
  if (!refusal) return "allowed";
  return "statement " + std::to_string(refusal->statement) + " at " + std::to_string(refusal->position.line) + ":" +
         std::to_string(refusal->position.column) + " (offset " + std::to_string(refusal->position.offset) + ") " +
         refusal->kind + ": " + refusal->reason;
}

constexpr const char* kChangesData = "it changes data";
constexpr const char* kChangesSchema = "it changes the schema";
constexpr const char* kLiftsGuard = "it could make the session read-write";
constexpr const char* kNotAReading = "only statements that read run on a read-only connection";
constexpr const char* kEndsTransaction = "the statements after it would run outside the read-only transaction";

}  // namespace

TEST(StatementGuard, ReadingTextsRunOnAReadOnlyConnection) {
  const char* const texts[] = {
      "select 1",
      "",
      "  -- nothing but a comment\n",
      "select 1;",
      "/* ; drop table t */ select 1",
      "select $$; create table x()$$",
      "select $body$ insert into t values (1) $body$ as text",
      "select ';' as a; select 'drop table t; commit' as b",
      "select 1 as a -- ; delete from t\n",
      "values (1), (2)",
      "table t",
      "with x as (select 1) select * from x union all select 2",
      "show search_path",
      "explain select * from t",
      "explain delete from t",
      "explain (analyze false) delete from t",
      "explain (analyze off, buffers) update t set x = 1",
      "explain analyze select * from t",
      "set search_path = public; set timezone to 'UTC'; select now()",
      "set local statement_timeout = 1000",
      "set transaction isolation level repeatable read",
      "set transaction read only",
      "begin; select 1; commit",
      "begin read only; select 1; end",
      "start transaction isolation level serializable; select 1; rollback",
      "savepoint a; select 1; rollback to savepoint a; release a",
      "select 1; commit and chain",
      "copy t to stdout",
      "copy (select 1) to stdout",
      "declare c cursor for select 1; fetch 1 from c; move next in c; close c",
      "deallocate all",
  };
  for (const char* text : texts) {
    EXPECT_EQ(describe(readOnlyRefusal(text)), "allowed") << text;
  }
}

TEST(StatementGuard, ChangesAndWaysAroundTheGuardAreRefused) {
  const Refused cases[] = {
      {"begin read write; create table t(); commit", 1, 1, 1, 1, "BEGIN READ WRITE", kLiftsGuard},
      {"start transaction read write", 1, 1, 1, 1, "START TRANSACTION READ WRITE", kLiftsGuard},
      {"begin isolation level serializable, read write", 1, 1, 1, 1, "BEGIN READ WRITE", kLiftsGuard},
      {"set default_transaction_read_only = off; create table t()", 1, 1, 1, 1,
       "SET default_transaction_read_only", kLiftsGuard},
      {"set session characteristics as transaction read write; create table t()", 1, 1, 1, 1,
       "SET SESSION CHARACTERISTICS", kLiftsGuard},
      {"reset all; create table t()", 1, 1, 1, 1, "RESET ALL", kLiftsGuard},
      {"commit; create table t()", 1, 1, 1, 1, "COMMIT", kEndsTransaction},
      {"discard all; create table t()", 1, 1, 1, 1, "DISCARD ALL", kLiftsGuard},
      {"set transaction_read_only = off", 1, 1, 1, 1, "SET transaction_read_only", kLiftsGuard},
      {R"(set "Transaction_Read_Only" to default)", 1, 1, 1, 1, "SET transaction_read_only", kLiftsGuard},
      {"set local transaction_read_only = 0", 1, 1, 1, 1, "SET transaction_read_only", kLiftsGuard},
      {"reset default_transaction_read_only", 1, 1, 1, 1, "RESET default_transaction_read_only", kLiftsGuard},
      {"set transaction isolation level serializable read write", 1, 1, 1, 1, "SET TRANSACTION READ WRITE",
       kLiftsGuard},
      {"select 1; rollback; select 2", 2, 1, 11, 11, "ROLLBACK", kEndsTransaction},
      {"begin; select 1; end; delete from t", 3, 1, 18, 18, "COMMIT", kEndsTransaction},
      {"prepare transaction 'x'", 1, 1, 1, 1, "PREPARE TRANSACTION", "it ends the read-only transaction"},
      {"commit prepared 'x'", 1, 1, 1, 1, "COMMIT PREPARED", kChangesData},
      {"select 1;\n  insert into t values (1)", 2, 2, 3, 13, "INSERT", kChangesData},
      {"select 'ü' as a; delete from t", 2, 1, 18, 18, "DELETE", kChangesData},
      {"/* lead; */ -- in\n update t set x = 1", 1, 2, 2, 20, "UPDATE", kChangesData},
      {"merge into t using s on true when matched then delete", 1, 1, 1, 1, "MERGE", kChangesData},
      {"with d as (delete from t returning *) select * from d", 1, 1, 1, 1, "DELETE",
       "its WITH clause changes data"},
      {"select * from (with i as (insert into t values (1) returning x) select * from i) s", 1, 1, 1, 1, "INSERT",
       "its WITH clause changes data"},
      {"select * from t for update", 1, 1, 1, 1, "SELECT FOR UPDATE", "it locks rows"},
      {"select * from (select * from t for key share) s", 1, 1, 1, 1, "SELECT FOR KEY SHARE", "it locks rows"},
      {"select 1 into x", 1, 1, 1, 1, "SELECT INTO", "it creates a table"},
      {"explain analyze delete from t", 1, 1, 1, 1, "DELETE", "EXPLAIN ANALYZE runs it, and it changes data"},
      {"explain (analyze true) select 1 into y", 1, 1, 1, 1, "SELECT INTO",
       "EXPLAIN ANALYZE runs it, and it creates a table"},
      {"do $$ begin create table x(); end $$", 1, 1, 1, 1, "DO", "the code it runs cannot be checked"},
      {"call p()", 1, 1, 1, 1, "CALL", "the procedure it runs cannot be checked"},
      {"execute p", 1, 1, 1, 1, "EXECUTE", "the prepared statement it runs cannot be checked"},
      {"prepare p as select 1", 1, 1, 1, 1, "PREPARE", "the prepared statement would outlive the run"},
      {"declare c cursor for with d as (delete from t returning 1) select * from d", 1, 1, 1, 1, "DELETE",
       "its WITH clause changes data"},
      {"copy t to program 'touch /tmp/x'", 1, 1, 1, 1, "COPY TO PROGRAM", "it runs a program on the server"},
      {"copy t from stdin", 1, 1, 1, 1, "COPY FROM", kChangesData},
      {"copy t to '/tmp/t.csv'", 1, 1, 1, 1, "COPY TO", "it writes a file on the server"},
      {"copy (delete from t returning *) to stdout", 1, 1, 1, 1, "DELETE", kChangesData},
      {"create table t as select 1", 1, 1, 1, 1, "CREATE TABLE AS", kChangesSchema},
      {"create materialized view m as select 1", 1, 1, 1, 1, "CREATE MATERIALIZED VIEW", kChangesSchema},
      {"create temp table t(x int)", 1, 1, 1, 1, "CREATE TABLE", kChangesSchema},
      {"create index on t(x)", 1, 1, 1, 1, "CREATE INDEX", kChangesSchema},
      {"drop table t", 1, 1, 1, 1, "DROP TABLE", kChangesSchema},
      {"drop materialized view m", 1, 1, 1, 1, "DROP MATERIALIZED VIEW", kChangesSchema},
      {"alter table t add column y int", 1, 1, 1, 1, "ALTER TABLE", kChangesSchema},
      {"alter table t rename to u", 1, 1, 1, 1, "ALTER TABLE", kChangesSchema},
      {"comment on table t is 'x'", 1, 1, 1, 1, "COMMENT", kChangesSchema},
      {"create function f() returns int language sql as 'select 1'", 1, 1, 1, 1, "CREATE FUNCTION", kChangesSchema},
      {"create foreign table f (x int) server s", 1, 1, 1, 1, "CREATE FOREIGN TABLE", kChangesSchema},
      {"truncate t", 1, 1, 1, 1, "TRUNCATE TABLE", kChangesData},
      {"grant select on t to public", 1, 1, 1, 1, "GRANT", "it changes privileges"},
      {"revoke select on t from public", 1, 1, 1, 1, "REVOKE", "it changes privileges"},
      {"lock table t", 1, 1, 1, 1, "LOCK TABLE", "it locks tables"},
      {"notify channel", 1, 1, 1, 1, "NOTIFY", "it signals other sessions"},
      {"listen channel", 1, 1, 1, 1, "LISTEN", kNotAReading},
      {"vacuum t", 1, 1, 1, 1, "VACUUM", kNotAReading},
      {"analyze t", 1, 1, 1, 1, "ANALYZE", kNotAReading},
      {"refresh materialized view m", 1, 1, 1, 1, "REFRESH MATERIALIZED VIEW", kChangesSchema},
  };
  for (const auto& c : cases) {
    const Refusal expected{c.statement, {c.offset, c.line, c.column}, c.kind, c.reason};
    EXPECT_EQ(describe(readOnlyRefusal(c.sql)), describe(expected)) << c.sql;
  }
}

TEST(StatementGuard, TextTheParserCannotReadIsRefusedWithItsMessage) {
  const Refused cases[] = {
      {"selec 1", 0, 1, 1, 1, "", R"(syntax error at or near "selec")"},
      {"select 1;\nselect 'é' 2", 0, 2, 12, 22, "", R"(syntax error at or near "2")"},
      {"select $$x", 0, 1, 8, 8, "", R"(unterminated dollar-quoted string at or near "$$x")"},
      {"select 1 +", 0, 1, 11, 11, "", "syntax error at end of input"},
  };
  for (const auto& c : cases) {
    const Refusal expected{c.statement, {c.offset, c.line, c.column}, c.kind, c.reason};
    EXPECT_EQ(describe(readOnlyRefusal(c.sql)), describe(expected)) << c.sql;
  }
}

TEST(StatementGuard, MessagesSayWhatWhyWhereAndHowToAllowIt) {
  EXPECT_EQ(readOnlyRefusal("select 1;\n  insert into t values (1)")->message(),
            "ERROR: cannot execute INSERT in a read-only transaction: it changes data (statement 2, line 2, "
            "column 3). This connection is read-only: to run it, open Settings, edit this connection under Databases "
            "and turn on \"Allow changes to data\".");
  EXPECT_EQ(readOnlyRefusal("selec 1")->message(),
            "ERROR: syntax error at or near \"selec\" (line 1, column 1). A read-only connection runs only SQL that "
            "the PostgreSQL 15 parser reads; a connection with \"Allow changes to data\" on is not checked.");
}

TEST(StatementGuard, TextsThatFitInTheWorkersTransaction) {
  const struct {
    const char* sql;
    bool fits;
  } cases[] = {
      {"select 1; insert into t values (1); create table u(x int)", true},
      {"", true},
      {"analyze t", true},
      {"create index i on t(x)", true},
      {"drop index i", true},
      {"set search_path = x; select 1", true},
      {"vacuum", false},
      {"vacuum analyze t", false},
      {"begin; insert into t values (1); commit", false},
      {"savepoint a", false},
      {"create index concurrently i on t(x)", false},
      {"drop index concurrently i", false},
      {"alter table t detach partition p concurrently", false},
      {"reindex table t", false},
      {"create database d", false},
      {"alter system set work_mem = '1MB'", false},
      {"call p()", false},
      {"do $$ begin commit; end $$", false},
      {"discard all", false},
      {"selec 1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fitsInOneTransaction(c.sql), c.fits) << c.sql;
}

TEST(StatementGuard, TheTextEndsAtItsFirstNulByteAsLibpqSendsIt) {
  const std::string text("select 1\0; delete from t", 24);
  EXPECT_EQ(describe(readOnlyRefusal(text)), "allowed");
}

// Long scripts are parsed piece by piece; a piece cut inside a string is read
// again whole, so the string's text never counts as statements.
TEST(StatementGuard, LongScriptsReadAsAWhole) {
  std::string lines;
  for (int i = 0; i < 1630; ++i) lines += "select 1;\n";
  const std::string quoted = "select '" + std::string(200, 'a') + ";\ninsert into t values (1);\n' as s;\n";
  std::string more;
  for (int i = 0; i < 2000; ++i) more += "select 2;\n";
  const std::string script = lines + quoted + more + "delete from t;\n";
  const Refusal expected{3632, {lines.size() + quoted.size() + more.size() + 1, 3634, 1}, "DELETE", kChangesData};
  EXPECT_EQ(describe(readOnlyRefusal(script)), describe(expected));
  EXPECT_EQ(describe(readOnlyRefusal(lines + quoted + more)), "allowed");

  // A semicolon at the end of a line comment ends no statement, also where a
  // piece would end.
  std::string upToAPiece;
  for (int i = 0; i < 1638; ++i) upToAPiece += "select 1;\n";
  EXPECT_EQ(describe(readOnlyRefusal(upToAPiece + "select 1 -- note;\n + 2 as three;\n" + more)), "allowed");

  const Refusal unreadable{0, {more.size() + 1, 2001, 1}, "", R"(syntax error at or near "selec")"};
  EXPECT_EQ(describe(readOnlyRefusal(more + "selec 2;\n" + more)), describe(unreadable));
}
