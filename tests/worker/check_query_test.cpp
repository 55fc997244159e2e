// checkQuery against a real throw-away PostgreSQL server (see
// with_postgres.sh): what the server refuses to plan and in which words, what
// only the parser reads, what depends on an earlier statement, the planner's
// estimates, and that nothing of the text runs, as a separate connection sees it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sidecar.h"

using namespace testing_support;
using nlohmann::json;

namespace {

std::string connection() { return clusterConnection(); }

// Nothing listens there.
const std::string kNowhere = "host=127.0.0.1 port=1 sslmode=disable";

json check(const std::string& sql, const std::string& url = connection(), const Environment& extra = {},
           const std::filesystem::path& input = "/dev/null") {
  Environment variables{{"CMD_TO_RUN", "checkQuery"}, {"DB_URL", url}, {"DB_QUERY", sql}};
  for (const auto& [name, value] : extra) variables[name] = value;
  const Finished result = run(kSidecar, minimalEnvironment(variables), {}, input);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.out.ends_with("}\n") && result.out.find('\n') == result.out.size() - 1) << result.out;
  return json::parse(result.out);
}

std::string psql(const std::string& sql) {
  Environment variables;
  for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}) variables[name] = requiredEnv(name);
  const Finished result =
      run(toolPath("psql"), minimalEnvironment(variables), {"-XAtq", "-v", "ON_ERROR_STOP=1", "-c", sql});
  EXPECT_EQ(result.exitCode, 0) << sql << "\n" << result.err;
  return result.out;
}

// Everything the texts below could change: the relations, their rows, the
// sequence, the side effects' log and prepared transactions.
std::string serverState() {
  return psql(
      "select concat_ws(' | ', (select string_agg(c.relname || ':' || c.relkind::text, ',' order by 1) from pg_class c "
      "join pg_namespace n on n.oid = c.relnamespace where n.nspname = 'public'), (select count(*) || ' ' || sum(id) "
      "from orders), (select count(*) from side_effects), (select last_value || ' ' || is_called from s), "
      "(select count(*) from pg_prepared_xacts))");
}

// "planned", "refused: <message> @<offset>", "depends on 1", ...: one statement's check in a few words.
std::string describe(const json& statement) {
  std::string text = statement["checked"].get<std::string>();
  if (!statement["dependsOn"].is_null()) text += " on " + std::to_string(statement["dependsOn"].get<int>());
  if (!statement["error"].is_null()) {
    text += ": " + statement["error"]["message"].get<std::string>();
    const json& position = statement["error"]["position"];
    if (!position.is_null()) {
      text += " @" + std::to_string(position["line"].get<int>()) + ":" + std::to_string(position["column"].get<int>());
    }
  }
  return text;
}

std::vector<std::string> describeAll(const json& document) {
  std::vector<std::string> all;
  for (const json& statement : document["statements"]) all.push_back(describe(statement));
  return all;
}

// Another session that holds an ACCESS EXCLUSIVE lock on `table` until it is ended.
class TableLock {
 public:
  explicit TableLock(const std::string& table) : table_(table) {
    Environment variables;
    for (const char* name : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE"}) variables[name] = requiredEnv(name);
    variables["PGAPPNAME"] = "corvane_lock_holder";
    holder_ = std::make_unique<ChildProcess>(
        toolPath("psql"),
        std::vector<std::string>{"-Xq", "-c", "begin; lock table " + table + " in access exclusive mode; select pg_sleep(600)"},
        minimalEnvironment(variables));
    // The lock is taken by another process: wait until the server says so.
    const std::string granted = "select count(*) from pg_locks l join pg_class c on c.oid = l.relation where c.relname = '" +
                                table + "' and l.mode = 'AccessExclusiveLock' and l.granted";
    for (int attempt = 0; attempt < 400 && psql(granted) != "1\n"; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(psql(granted), "1\n") << "the lock was not taken";
  }
  ~TableLock() {
    psql("select pg_terminate_backend(pid) from pg_stat_activity where application_name = 'corvane_lock_holder'");
    holder_->finish();
  }

 private:
  std::string table_;
  std::unique_ptr<ChildProcess> holder_;
};

class Checks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    psql(
        "drop table if exists orders, payments, big, side_effects cascade; drop sequence if exists s; "
        "create table orders(id int primary key, customer text, created_at timestamptz default now()); "
        "insert into orders(id, customer) select g, 'c' || g from generate_series(1, 5000) g; "
        "create table payments(id int, order_id int); create table big as select g as x from generate_series(1, 200000) g; "
        "create table side_effects(what text); create sequence s; analyze; "
        "create or replace function boom() returns int language plpgsql volatile as "
        "$$ begin insert into side_effects values ('boom'); raise exception 'boom ran'; end $$; "
        "create or replace function marked() returns int language plpgsql volatile as "
        "$$ begin perform nextval('s'); return 1; end $$");
  }
};

}  // namespace

// The mistakes a model makes, each refused by the server in its own words at
// the place it names; good statements planned; the rest read by the parser.
TEST_F(Checks, EachStatementIsPlannedRefusedParsedOrDependsOnAnEarlierOne) {
  struct Case {
    std::string sql;
    std::vector<std::string> statements;
  } cases[] = {
      {"select id, customer from orders where id = 3", {"planned"}},
      {"select emai from orders", {"refused: ERROR: column \"emai\" does not exist @1:8"}},
      {"select 1;\nselect\n  emai from orders", {"planned", "refused: ERROR: column \"emai\" does not exist @3:3"}},
      {"select customer from customers", {"refused: ERROR: relation \"customers\" does not exist @1:22"}},
      {"select customer, count(*) from orders",
       {"refused: ERROR: column \"orders.customer\" must appear in the GROUP BY clause or be used in an aggregate "
        "function @1:8"}},
      {"select id from orders, payments", {"refused: ERROR: column reference \"id\" is ambiguous @1:8"}},
      {"select * from orders where created_at > 5",
       {"refused: ERROR: operator does not exist: timestamp with time zone > integer @1:39"}},
      {"select date_format(created_at, '%Y') from orders",
       {"refused: ERROR: function date_format(timestamp with time zone, unknown) does not exist @1:8"}},
      {"select 'é' as e, nme from orders", {"refused: ERROR: column \"nme\" does not exist @1:18"}},
      // Planning goes on after a refusal.
      {"select nothing; select 2", {"refused: ERROR: column \"nothing\" does not exist @1:8", "planned"}},
      {"create temp table t as select 1 as a; select b from t", {"planned", "depends on 1"}},
      {"set search_path = nowhere; select * from orders", {"parsed", "depends on 1"}},
      {"create table later(x int); insert into later values (1); select x from later",
       {"parsed", "depends on 1", "depends on 1"}},
      {"begin; select 1; commit", {"parsed", "planned", "parsed"}},
      {"show work_mem; copy orders to stdout", {"parsed", "parsed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const json document = check(c.sql);
    EXPECT_EQ(describeAll(document), c.statements);
    EXPECT_TRUE(document["error"].is_null()) << document["error"];
    EXPECT_FALSE(document["connectFailed"].get<bool>());
  }
}

// EXPLAIN without ANALYZE plans; none of the text is executed and nothing
// it would change is changed, whatever it asks.
TEST_F(Checks, NothingOfTheTextRuns) {
  const char* const texts[] = {
      "delete from orders",
      "update orders set customer = 'x' where id < 10",
      "insert into orders(id, customer) values (99999, 'x')",
      "with d as (delete from orders returning *) select count(*) from d",
      "merge into orders o using payments p on o.id = p.order_id when matched then delete",
      // A volatile function is never called by the planner: boom() would
      // raise an error, pg_sleep would meet the check's statement timeout.
      "select boom()",
      "select id, boom() from orders",
      "select pg_sleep(30)",
      "update orders set customer = marked()::text",
      "create table made_by_check as select * from orders",
      "select 1 as x into made_by_check",
      "drop table orders; truncate orders",
  };
  const std::string before = serverState();
  for (const char* sql : texts) {
    SCOPED_TRACE(sql);
    const json document = check(sql);
    for (const json& statement : document["statements"]) {
      EXPECT_TRUE(statement["error"].is_null()) << statement["error"];
      EXPECT_NE(statement["checked"], "refused");
      EXPECT_NE(statement["checked"], "unchecked");
    }
    EXPECT_EQ(serverState(), before);
  }
}

TEST_F(Checks, PlansGiveTheirEstimatesChangesAndWholeTableScans) {
  const json cross = check("select a.x from big a, big b, big c")["statements"][0];
  EXPECT_EQ(cross["checked"], "planned");
  EXPECT_EQ(cross["kind"], "SELECT");
  EXPECT_FALSE(cross["changes"].get<bool>());
  EXPECT_DOUBLE_EQ(cross["rows"].get<double>(), 8e15);
  EXPECT_GT(cross["cost"].get<double>(), 1e12);
  EXPECT_EQ(cross["seqScans"], json::parse(R"([{"relation":"public.big","rows":200000}])"));
  EXPECT_EQ(cross["plan"]["Node Type"], "Nested Loop");

  const json removal = check("delete from orders where id > 100")["statements"][0];
  EXPECT_EQ(removal["kind"], "DELETE");
  EXPECT_TRUE(removal["changes"].get<bool>());
  ASSERT_EQ(removal["modifies"].size(), 1u);
  EXPECT_EQ(removal["modifies"][0]["operation"], "Delete");
  EXPECT_EQ(removal["modifies"][0]["relation"], "public.orders");
  EXPECT_NEAR(removal["modifies"][0]["rows"].get<double>(), 4900, 50);

  // An index lookup reads no whole table.
  const json lookup = check("select * from orders where id = 7")["statements"][0];
  EXPECT_EQ(lookup["rows"], 1);
  EXPECT_EQ(lookup["seqScans"], json::array());
}

// The parser's error needs no server: nothing is there to connect to.
TEST_F(Checks, TextTheParserCannotReadIsReportedWithItsPositionWithoutConnecting) {
  struct Case {
    std::string sql, message;
    int line, column;
  } cases[] = {
      {"selec 1", "ERROR: syntax error at or near \"selec\"", 1, 1},
      {"select 1;\nselect * from orders limit 0, 10", "ERROR: LIMIT #,# syntax is not supported", 2, 22},
      {"select `id` from orders", "ERROR: syntax error at or near \"from\"", 1, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const json document = check(c.sql, kNowhere);
    EXPECT_EQ(document["statements"], json::array());
    EXPECT_EQ(document["error"]["message"], c.message);
    EXPECT_EQ(document["error"]["source"], "parser");
    EXPECT_EQ(document["error"]["position"]["line"], c.line);
    EXPECT_EQ(document["error"]["position"]["column"], c.column);
    EXPECT_FALSE(document["connectFailed"].get<bool>());
  }
}

TEST_F(Checks, AFailedConnectionIsMarkedAndLeavesTheStatementsUnchecked) {
  const json document = check("select 1; set x.y = 1", kNowhere);
  EXPECT_TRUE(document["connectFailed"].get<bool>());
  EXPECT_EQ(document["error"]["source"], "connection");
  EXPECT_NE(document["error"]["message"].get<std::string>().find("Connection refused"), std::string::npos);
  EXPECT_EQ(describeAll(document), (std::vector<std::string>{"unchecked", "parsed"}));

  // Nothing to plan, nothing to connect for.
  const json parsedOnly = check("set x.y = 1; select 1", kNowhere);
  EXPECT_FALSE(parsedOnly["connectFailed"].get<bool>());
  EXPECT_EQ(describeAll(parsedOnly), (std::vector<std::string>{"parsed", "depends on 1"}));
}

TEST_F(Checks, TextNamedByInputOnStdinIsReadFromStandardInput) {
  const std::string sql = "select emai from orders -- " + std::string(200000, 'x') + "\n";
  const std::filesystem::path input =
      std::filesystem::temp_directory_path() / ("check-query-test-" + std::to_string(::getpid()) + ".sql");
  std::ofstream(input, std::ios::binary) << sql;
  const json document = check("select 1", connection(), {{"INPUT_ON_STDIN", "DB_QUERY"}}, input);
  std::filesystem::remove(input);
  EXPECT_EQ(describeAll(document), (std::vector<std::string>{"refused: ERROR: column \"emai\" does not exist @1:8"}));
}

// A plan that waits for another session's lock is given up at the check's
// lock timeout and marked unchecked, never as the statement's error; the
// statements after it are still planned.
TEST_F(Checks, APlanKeptWaitingByALockIsGivenUpNotRefused) {
  const TableLock lock("payments");
  const json document = check("select * from payments; select id from orders where id = 1");
  EXPECT_EQ(describeAll(document),
            (std::vector<std::string>{"unchecked: ERROR: canceling statement due to lock timeout @1:15", "planned"}));
  EXPECT_EQ(document["statements"][0]["error"]["code"], "55P03");
}
