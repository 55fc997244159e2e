// The PostgreSQL client's files read as libpq reads them: the password file's
// lines, escapes and wildcards, the service file's sections, and the
// connections offered from both and the PG* variables.

#include "shell/pg_client_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace shell::pgclient;

namespace {

// An entry as "host|port|database|user|password": the fields visible at a glance.
std::string shown(const PasswordEntry& entry) {
  return entry.host + "|" + entry.port + "|" + entry.database + "|" + entry.user + "|" + entry.password;
}

std::vector<std::string> shownEntries(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& entry : parsePasswordFile(text)) out.push_back(shown(entry));
  return out;
}

// A connection as "source service host:port/database user password ssl...".
std::string shown(const FoundConnection& c) {
  std::string text = c.source + " " + (c.service.empty() ? "-" : c.service) + " " + c.host + ":" + c.port + "/" +
                     c.database + " " + c.user + " " + (c.password ? *c.password : "<none>");
  for (const auto& ssl : {c.sslMode, c.sslRootCert, c.sslCert, c.sslKey}) {
    if (!ssl.empty()) text += " " + ssl;
  }
  return text;
}

}  // namespace

TEST(PasswordFile, LinesAsLibpqReadsThem) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> entries;
  } cases[] = {
      {"one line", "db.example.com:5432:sales:alice:s3cret\n", {"db.example.com|5432|sales|alice|s3cret"}},
      {"no final line break, Windows line ends", "a:1:b:c:d\r\ne:2:f:g:h", {"a|1|b|c|d", "e|2|f|g|h"}},
      {"comments and blank lines", "# mine\n\n   \nh:1:d:u:p\n#h:2:d:u:p\n", {"h|1|d|u|p"}},
      {"a comment only at the line's start", " #h:1:d:u:p\n", {" #h|1|d|u|p"}},
      {"escaped colon and backslash", R"(h\:x:1:d\\b:u:p\:a\\ss)", {R"(h:x|1|d\b|u|p:a\ss)"}},
      {"the password ends at an unescaped colon", "h:1:d:u:pass:ignored", {"h|1|d|u|pass"}},
      {"a backslash before any other character is that character", R"(h:1:d:u:p\ass)", {"h|1|d|u|pass"}},
      {"wildcards kept as written", "*:*:*:alice:pw", {"*|*|*|alice|pw"}},
      {"an empty password", "h:1:d:u:", {"h|1|d|u|"}},
      {"too few fields: ignored", "h:1:d:u\nh:1:d\n", {}},
      {"an escaped colon does not count as a field", R"(h:1:d:u\:p)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shownEntries(c.text), c.entries);
  }
}

TEST(PasswordFile, LookupTakesTheFirstMatchingLine) {
  const auto entries = parsePasswordFile(
      "db:5432:sales:alice:first\n"
      "db:5432:*:alice:any-database\n"
      "*:*:*:bob:bobs\n"
      "localhost:5432:local:carol:carols\n");
  struct Case {
    const char* name;
    std::string host, port, database, user;
    std::optional<std::string> password;
  } cases[] = {
      {"an exact line before a wildcard one", "db", "5432", "sales", "alice", "first"},
      {"a wildcard database", "db", "5432", "other", "alice", "any-database"},
      {"all wildcards but the user", "elsewhere", "6543", "x", "bob", "bobs"},
      {"another port matches nothing", "db", "6543", "sales", "alice", std::nullopt},
      {"a socket folder is looked up as localhost", "/var/run/postgresql", "5432", "local", "carol", "carols"},
      {"no line for the user", "db", "5432", "sales", "dave", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(passwordFor(entries, c.host, c.port, c.database, c.user), c.password);
  }
}

TEST(PasswordFile, IgnoredWhenOthersMayTouchItAsLibpqDoes) {
  struct Case {
    mode_t mode;
    bool accepted;
  } cases[] = {
      {S_IFREG | 0600, true}, {S_IFREG | 0400, true},  {S_IFREG | 0700, true},
      {S_IFREG | 0640, false}, {S_IFREG | 0604, false}, {S_IFREG | 0610, false},
      {S_IFREG | 0620, false}, {S_IFDIR | 0700, false}, {S_IFIFO | 0600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(passwordFileModeAccepted(c.mode), c.accepted);
  }
}

TEST(ServiceFile, SectionsAndProblems) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> services;  // "name: key=value, ..."
    std::vector<std::string> problems;
  } cases[] = {
      {"two services with comments and blanks",
       "# mine\n[sales]\nhost=db.example.com\n  port=6543  \n\n# a comment\ndbname=sales\n[local]\ndbname=postgres\n",
       {"sales: dbname=sales, host=db.example.com, port=6543", "local: dbname=postgres"},
       {}},
      {"a value keeps what follows the first '='", "[s]\noptions=-c search_path=app\n", {"s: options=-c search_path=app"}, {}},
      {"the last of a repeated keyword stands", "[s]\nport=1\nport=2\n", {"s: port=2"}, {}},
      {"a setting outside any section", "host=x\n[s]\nport=1\n", {"s: port=1"}, {"line 1: a setting outside any [service]"}},
      {"a line without '=' leaves its section out", "[bad]\nhost\n[good]\nport=1\n", {"good: port=1"},
       {"line 2: keyword=value was expected"}},
      {"an unclosed or empty section name", "[open\nport=1\n[]\n", {}, 
       {"line 1: a section name in brackets was expected", "line 2: a setting outside any [service]",
        "line 3: a section name in brackets was expected"}},
      {"an empty section is a service", "[empty]\n", {"empty: "}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceFile file = parseServiceFile(c.text);
    std::vector<std::string> services;
    for (const auto& service : file.services) {
      std::string text = service.name + ": ";
      for (const auto& [key, value] : service.settings) text += (text.ends_with(": ") ? "" : ", ") + key + "=" + value;
      services.push_back(text);
    }
    EXPECT_EQ(services, c.services);
    EXPECT_EQ(file.problems, c.problems);
  }
}

TEST(FoundConnections, EachOnceWithTheirPasswords) {
  const auto userServices = parseServiceFile(
      "[sales]\nhost=db.example.com\nport=6543\ndbname=sales\nuser=alice\nsslmode=verify-full\n"
      "sslrootcert=/certs/ca.crt\nsslcert=/certs/alice.crt\nsslkey=/certs/alice.key\n"
      "[reports]\nhost=db.example.com\nport=6543\ndbname=sales\nuser=alice\npassword=from-service\n");
  const auto systemServices = parseServiceFile("[sales]\nhost=other\n[shared]\ndbname=warehouse\n");
  const auto passwords = parsePasswordFile(
      "db.example.com:6543:sales:alice:exact\n"
      "db.example.com:6543:*:alice:alices\n"
      "pg.local:5432:hr:bob:hr-password\n"
      "pg.local:5432:*:bob:bobs\n"
      "*:*:*:*:fallback\n");
  struct Case {
    const char* name;
    ClientFiles files;
    std::vector<std::string> found;
  } cases[] = {
      {"nothing on the machine", {}, {}},
      {"services: the user's file wins a name, wildcard passwords fill in, defaults from USER",
       {{userServices, systemServices}, passwords, {{"USER", "erin"}}},
       {"service sales db.example.com:6543/sales alice exact verify-full /certs/ca.crt /certs/alice.crt /certs/alice.key",
        "service reports db.example.com:6543/sales alice from-service",
        "service shared localhost:5432/warehouse erin fallback",
        "pgpass - pg.local:5432/hr bob hr-password"}},
      {"the PG* variables, once, before the password file's same connection",
       {{}, passwords, {{"PGHOST", "pg.local"}, {"PGUSER", "bob"}, {"PGDATABASE", "hr"}, {"PGSSLMODE", "require"}}},
       {"environment - pg.local:5432/hr bob hr-password require",
        "pgpass - db.example.com:6543/sales alice exact"}},
      {"PGPASSWORD stands over the password file",
       {{}, {}, {{"PGDATABASE", "x"}, {"PGPASSWORD", "env-secret"}, {"LOGNAME", "frank"}}},
       {"environment - localhost:5432/x frank env-secret"}},
      {"variables that name no connection offer none", {{}, {}, {{"PGPASSWORD", "p"}, {"PGSSLMODE", "require"}}}, {}},
      {"a password file of wildcards only offers nothing", {{}, parsePasswordFile("*:*:*:*:p\nh:*:d:u:p\n"), {}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> found;
    for (const auto& connection : foundConnections(c.files)) found.push_back(shown(connection));
    EXPECT_EQ(found, c.found);
  }
}
