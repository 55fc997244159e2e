#include "statement_guard.h"

#include <pg_query.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

using nlohmann::json;

namespace {

// ---- Positions -----------------------------------------------------------

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte where the 1-based character position `characterOffset` begins.
std::size_t byteOfCharacter(std::string_view text, std::size_t characterOffset) {
  std::size_t characters = 0;
  for (std::size_t byte = 0; byte < text.size(); ++byte) {
    if (isContinuationByte(text[byte])) continue;
    if (++characters == characterOffset) return byte;
  }
  return text.size();
}

// Whitespace and comments before a statement's first token belong to the
// statement in the parser's locations; the position shown is the token's.
std::size_t skipSpaceAndComments(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++at;
    } else if (text.substr(at, 2) == "--") {
      const std::size_t end = text.find('\n', at);
      at = end == std::string_view::npos ? text.size() : end + 1;
    } else if (text.substr(at, 2) == "/*") {
      // Block comments nest in PostgreSQL.
      int depth = 0;
      do {
        if (text.substr(at, 2) == "/*") {
          ++depth;
          at += 2;
        } else if (text.substr(at, 2) == "*/") {
          --depth;
          at += 2;
        } else {
          ++at;
        }
      } while (depth > 0 && at < text.size());
    } else {
      break;
    }
  }
  return at;
}

// ---- Reading the parse tree ----------------------------------------------

// A node of libpg_query's JSON is an object with one key, its type.
std::pair<std::string, const json*> unwrap(const json& node) {
  if (!node.is_object() || node.size() != 1) return {"", &node};
  const auto only = node.begin();
  return {only.key(), &only.value()};
}

const json* member(const json& body, const char* key) {
  const auto found = body.find(key);
  return found == body.end() ? nullptr : &*found;
}

std::string text(const json& body, const char* key) {
  const json* value = member(body, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Fields that are false or zero are left out of the tree.
bool flag(const json& body, const char* key) {
  const json* value = member(body, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::string lowercase(std::string value) {
  std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
  return value;
}

// The first value under `key` anywhere below `node`.
const json* findBelow(const json& node, std::string_view key) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it.key() == key) return &it.value();
      if (const json* found = findBelow(it.value(), key)) return found;
    }
  } else if (node.is_array()) {
    for (const json& item : node) {
      if (const json* found = findBelow(item, key)) return found;
    }
  }
  return nullptr;
}

constexpr std::array<std::pair<std::string_view, const char*>, 4> kDataChanges{{
    {"InsertStmt", "INSERT"},
    {"UpdateStmt", "UPDATE"},
    {"DeleteStmt", "DELETE"},
    {"MergeStmt", "MERGE"},
}};

// The first INSERT, UPDATE, DELETE or MERGE below `node` (in a WITH clause).
const char* findDataChange(const json& node) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      for (const auto& [type, name] : kDataChanges) {
        if (it.key() == type) return name;
      }
      if (const char* found = findDataChange(it.value())) return found;
    }
  } else if (node.is_array()) {
    for (const json& item : node) {
      if (const char* found = findDataChange(item)) return found;
    }
  }
  return nullptr;
}

// The value of a DefElem's argument as a boolean option reads it: absent is
// true; "false", "off", "no" and 0 are false.
bool optionIsOn(const json& defElem) {
  const json* arg = member(defElem, "arg");
  if (arg == nullptr) return true;
  const auto [type, body] = unwrap(*arg);
  if (type == "String") {
    const std::string value = lowercase(text(*body, "sval"));
    return value != "false" && value != "off" && value != "no" && value != "0";
  }
  if (type == "Integer") return member(*body, "ival") != nullptr;
  if (type == "Boolean") return flag(*body, "boolval");
  return true;
}

// Whether a list of DefElem options holds `name` switched on.
bool hasOption(const json& body, const char* listKey, const char* name) {
  const json* options = member(body, listKey);
  if (options == nullptr || !options->is_array()) return false;
  for (const json& option : *options) {
    const auto [type, defElem] = unwrap(option);
    if (type == "DefElem" && text(*defElem, "defname") == name && optionIsOn(*defElem)) return true;
  }
  return false;
}

// BEGIN, START TRANSACTION, SET TRANSACTION and SET SESSION CHARACTERISTICS
// carry READ WRITE as transaction_read_only = 0. Anything but a plain 1 counts.
bool asksReadWrite(const json& options) {
  if (!options.is_array()) return false;
  for (const json& option : options) {
    const auto [type, defElem] = unwrap(option);
    if (type != "DefElem" || text(*defElem, "defname") != "transaction_read_only") continue;
    const json* arg = member(*defElem, "arg");
    if (arg == nullptr) return true;
    const auto [argType, constant] = unwrap(*arg);
    const json* integer = argType == "A_Const" ? member(*constant, "ival") : nullptr;
    const json* value = integer != nullptr ? member(*integer, "ival") : nullptr;
    if (value == nullptr || !value->is_number_integer() || value->get<long long>() != 1) return true;
  }
  return false;
}

// ---- Naming statements ---------------------------------------------------

// "OBJECT_MATVIEW" -> "MATERIALIZED VIEW", as the server's command tags say.
std::string objectName(std::string objectType) {
  if (objectType.starts_with("OBJECT_")) objectType.erase(0, 7);
  static const std::pair<const char*, const char*> irregular[] = {
      {"MATVIEW", "MATERIALIZED VIEW"}, {"FDW", "FOREIGN DATA WRAPPER"}, {"FOREIGN_SERVER", "SERVER"},
      {"TSCONFIGURATION", "TEXT SEARCH CONFIGURATION"}, {"TSDICTIONARY", "TEXT SEARCH DICTIONARY"},
      {"TSPARSER", "TEXT SEARCH PARSER"}, {"TSTEMPLATE", "TEXT SEARCH TEMPLATE"}, {"LARGEOBJECT", "LARGE OBJECT"},
      {"OPCLASS", "OPERATOR CLASS"}, {"OPFAMILY", "OPERATOR FAMILY"}, {"STATISTIC_EXT", "STATISTICS"},
  };
  for (const auto& [from, to] : irregular) {
    if (objectType == from) return to;
  }
  std::replace(objectType.begin(), objectType.end(), '_', ' ');
  return objectType;
}

// "CreateForeignTableStmt" -> "CREATE FOREIGN TABLE": right for most node
// types; the irregular ones are named in commandName.
std::string wordsOfNodeType(std::string_view type) {
  if (type.ends_with("Stmt")) type.remove_suffix(4);
  std::string words;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if (i > 0 && std::isupper(static_cast<unsigned char>(c)) && !std::isupper(static_cast<unsigned char>(type[i - 1]))) {
      words += ' ';
    }
    words += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return words;
}

std::string commandName(const std::string& type, const json& body) {
  static const std::pair<const char*, const char*> fixed[] = {
      {"SelectStmt", "SELECT"}, {"TruncateStmt", "TRUNCATE TABLE"}, {"IndexStmt", "CREATE INDEX"},
      {"ViewStmt", "CREATE VIEW"}, {"CreateStmt", "CREATE TABLE"}, {"RuleStmt", "CREATE RULE"},
      {"CreatedbStmt", "CREATE DATABASE"}, {"DropdbStmt", "DROP DATABASE"}, {"LockStmt", "LOCK TABLE"},
      {"CreateSeqStmt", "CREATE SEQUENCE"}, {"AlterSeqStmt", "ALTER SEQUENCE"}, {"CreateTrigStmt", "CREATE TRIGGER"},
      {"CreateEnumStmt", "CREATE TYPE"}, {"CompositeTypeStmt", "CREATE TYPE"}, {"CreateRangeStmt", "CREATE TYPE"},
      {"AlterEnumStmt", "ALTER TYPE"}, {"CreatePLangStmt", "CREATE LANGUAGE"}, {"CheckPointStmt", "CHECKPOINT"},
      {"RefreshMatViewStmt", "REFRESH MATERIALIZED VIEW"}, {"CreateFdwStmt", "CREATE FOREIGN DATA WRAPPER"},
      {"AlterFdwStmt", "ALTER FOREIGN DATA WRAPPER"}, {"CreateForeignServerStmt", "CREATE SERVER"},
      {"AlterForeignServerStmt", "ALTER SERVER"}, {"SecLabelStmt", "SECURITY LABEL"},
      {"ClosePortalStmt", "CLOSE CURSOR"}, {"DeclareCursorStmt", "DECLARE CURSOR"},
      {"AlterDatabaseSetStmt", "ALTER DATABASE"}, {"AlterRoleSetStmt", "ALTER ROLE"},
      {"CreateEventTrigStmt", "CREATE EVENT TRIGGER"}, {"AlterEventTrigStmt", "ALTER EVENT TRIGGER"},
      {"CreateStatsStmt", "CREATE STATISTICS"}, {"AlterStatsStmt", "ALTER STATISTICS"},
      {"ConstraintsSetStmt", "SET CONSTRAINTS"}, {"VariableShowStmt", "SHOW"},
  };
  for (const auto& [from, to] : fixed) {
    if (type == from) return to;
  }
  if (type == "DropStmt") return "DROP " + objectName(text(body, "removeType"));
  if (type == "AlterTableStmt" || type == "AlterObjectSchemaStmt" || type == "AlterOwnerStmt") {
    return "ALTER " + objectName(text(body, type == "AlterTableStmt" ? "objtype" : "objectType"));
  }
  if (type == "RenameStmt") return "ALTER " + objectName(text(body, "renameType"));
  if (type == "DefineStmt") return "CREATE " + objectName(text(body, "kind"));
  if (type == "GrantStmt" || type == "GrantRoleStmt") return flag(body, "is_grant") ? "GRANT" : "REVOKE";
  if (type == "VacuumStmt") return flag(body, "is_vacuumcmd") ? "VACUUM" : "ANALYZE";
  if (type == "CreateFunctionStmt") return flag(body, "is_procedure") ? "CREATE PROCEDURE" : "CREATE FUNCTION";
  if (type == "FetchStmt") return flag(body, "ismove") ? "MOVE" : "FETCH";
  if (type == "CreateTableAsStmt") {
    if (flag(body, "is_select_into")) return "SELECT INTO";
    return text(body, "objtype") == "OBJECT_MATVIEW" ? "CREATE MATERIALIZED VIEW" : "CREATE TABLE AS";
  }
  if (type == "DiscardStmt") {
    const std::string target = text(body, "target");
    return "DISCARD " + (target.starts_with("DISCARD_") ? target.substr(8) : target);
  }
  return wordsOfNodeType(type);
}

// ---- The read-only rules -------------------------------------------------

constexpr const char* kChangesData = "it changes data";
constexpr const char* kChangesSchema = "it changes the schema";
constexpr const char* kLiftsGuard = "it could make the session read-write";
constexpr const char* kNotAReading = "only statements that read run on a read-only connection";

// What a read-only run may not run, with why; nothing for a statement that reads.
struct Verdict {
  std::string kind;
  std::string reason;
};

std::string reasonForOther(const std::string& type) {
  if (type == "TruncateStmt") return kChangesData;
  if (type == "GrantStmt" || type == "GrantRoleStmt" || type == "AlterDefaultPrivilegesStmt") {
    return "it changes privileges";
  }
  if (type == "LockStmt") return "it locks tables";
  if (type == "NotifyStmt") return "it signals other sessions";
  static const char* const schemaPrefixes[] = {"Create", "Alter", "Drop", "Define", "Rename", "Comment", "Index",
                                               "View", "Rule", "CompositeType", "SecLabel", "Reassign",
                                               "ImportForeignSchema", "RefreshMatView"};
  for (const char* prefix : schemaPrefixes) {
    if (type.starts_with(prefix)) return kChangesSchema;
  }
  return kNotAReading;
}

std::optional<Verdict> readingVerdict(const json& node);

std::optional<Verdict> selectVerdict(const json& body) {
  if (const char* change = findDataChange(body)) return Verdict{change, "its WITH clause changes data"};
  if (findBelow(body, "intoClause") != nullptr) return Verdict{"SELECT INTO", "it creates a table"};
  if (const json* locking = findBelow(body, "lockingClause")) {
    const json* clause = locking->is_array() && !locking->empty() ? &(*locking)[0] : nullptr;
    const std::string strength = clause != nullptr ? text(*unwrap(*clause).second, "strength") : "";
    const char* kind = strength == "LCS_FORKEYSHARE"      ? "SELECT FOR KEY SHARE"
                       : strength == "LCS_FORSHARE"       ? "SELECT FOR SHARE"
                       : strength == "LCS_FORNOKEYUPDATE" ? "SELECT FOR NO KEY UPDATE"
                                                          : "SELECT FOR UPDATE";
    return Verdict{kind, "it locks rows"};
  }
  return std::nullopt;
}

std::optional<Verdict> setVerdict(const json& body) {
  const std::string kind = text(body, "kind");
  if (kind == "VAR_RESET_ALL") return Verdict{"RESET ALL", kLiftsGuard};
  const std::string name = lowercase(text(body, "name"));
  if (name == "transaction_read_only" || name == "default_transaction_read_only") {
    return Verdict{(kind == "VAR_RESET" ? "RESET " : "SET ") + name, kLiftsGuard};
  }
  if (name == "session characteristics") return Verdict{"SET SESSION CHARACTERISTICS", kLiftsGuard};
  const json* args = member(body, "args");
  if (name == "transaction" && args != nullptr && asksReadWrite(*args)) {
    return Verdict{"SET TRANSACTION READ WRITE", kLiftsGuard};
  }
  return std::nullopt;
}

std::optional<Verdict> copyVerdict(const json& body) {
  const bool from = flag(body, "is_from");
  if (flag(body, "is_program")) {
    return Verdict{from ? "COPY FROM PROGRAM" : "COPY TO PROGRAM", "it runs a program on the server"};
  }
  if (from) return Verdict{"COPY FROM", kChangesData};
  if (member(body, "filename") != nullptr) return Verdict{"COPY TO", "it writes a file on the server"};
  // COPY ... TO STDOUT only reads; the worker reads its data and drops it.
  if (const json* query = member(body, "query")) return readingVerdict(*query);
  return std::nullopt;
}

// `node` is one statement of the tree, {"SelectStmt": {...}}. Transaction
// control is judged by its place among the statements, in classifySql.
std::optional<Verdict> readingVerdict(const json& node) {
  const auto [type, bodyPointer] = unwrap(node);
  const json& body = *bodyPointer;
  if (type == "SelectStmt") return selectVerdict(body);
  if (type == "VariableShowStmt" || type == "FetchStmt" || type == "ClosePortalStmt" || type == "DeallocateStmt") {
    return std::nullopt;
  }
  if (type == "VariableSetStmt") return setVerdict(body);
  if (type == "ExplainStmt") {
    const json* query = member(body, "query");
    if (!hasOption(body, "options", "analyze") || query == nullptr) return std::nullopt;
    auto inner = readingVerdict(*query);
    if (inner) inner->reason = "EXPLAIN ANALYZE runs it, and " + inner->reason;
    return inner;
  }
  if (type == "DeclareCursorStmt" || type == "PrepareStmt") {
    const json* query = member(body, "query");
    return query != nullptr ? readingVerdict(*query) : std::nullopt;
  }
  if (type == "CopyStmt") return copyVerdict(body);
  if (type == "DiscardStmt") {
    return Verdict{commandName(type, body), text(body, "target") == "DISCARD_ALL" ? kLiftsGuard : kNotAReading};
  }
  if (type == "InsertStmt" || type == "UpdateStmt" || type == "DeleteStmt" || type == "MergeStmt") {
    return Verdict{findDataChange(node), kChangesData};
  }
  if (type == "ExecuteStmt") return Verdict{"EXECUTE", "the prepared statement it runs cannot be checked"};
  if (type == "DoStmt") return Verdict{"DO", "the code it runs cannot be checked"};
  if (type == "CallStmt") return Verdict{"CALL", "the procedure it runs cannot be checked"};
  if (type == "CreateTableAsStmt") {
    return Verdict{commandName(type, body), flag(body, "is_select_into") ? "it creates a table" : kChangesSchema};
  }
  return Verdict{commandName(type, body), reasonForOther(type)};
}

// ---- Running inside the worker's transaction -----------------------------

// Statements that refuse to run inside a transaction block, or that may end
// one themselves (procedures and DO blocks may COMMIT).
bool fitsInATransactionBlock(const json& node) {
  const auto [type, body] = unwrap(node);
  static const char* const outside[] = {
      "TransactionStmt",     "CreatedbStmt",           "DropdbStmt",          "AlterDatabaseStmt",
      "AlterSystemStmt",     "CreateTableSpaceStmt",   "DropTableSpaceStmt",  "ReindexStmt",
      "ClusterStmt",         "CreateSubscriptionStmt", "AlterSubscriptionStmt", "DropSubscriptionStmt",
      "DiscardStmt",         "DoStmt",                 "CallStmt",            "AlterEnumStmt",
  };
  for (const char* name : outside) {
    if (type == name) return false;
  }
  if (type == "VacuumStmt") return !flag(*body, "is_vacuumcmd");
  // CREATE INDEX, DROP INDEX, REINDEX, DETACH PARTITION ... CONCURRENTLY.
  if (type == "IndexStmt" || type == "DropStmt" || type == "AlterTableStmt") {
    const json* concurrent = findBelow(*body, "concurrent");
    return concurrent == nullptr || !concurrent->is_boolean() || !concurrent->get<bool>();
  }
  return true;
}

// ---- The whole text ------------------------------------------------------

struct ParseResult {
  PgQueryParseResult result;
  explicit ParseResult(const char* text) : result(pg_query_parse(text)) {}
  ~ParseResult() { pg_query_free_parse_result(result); }
  ParseResult(const ParseResult&) = delete;
  ParseResult& operator=(const ParseResult&) = delete;
};

// Judges the statements one by one, as the tree's reader hands them over.
class TextJudge {
 public:
  explicit TextJudge(std::string_view text) : text_(text) {}

  void statement(const json& entry) {
    ++index_;
    const json* stmt = member(entry, "stmt");
    const json* location = member(entry, "stmt_location");
    const std::size_t byte = location != nullptr ? location->get<std::size_t>() : 0;
    if (stmt == nullptr) return;
    if (!fitsInATransactionBlock(*stmt)) fits_ = false;
    if (refusal_) return;
    // A transaction's end with statements after it: those would run outside
    // the read-only transaction.
    if (pendingEnd_) {
      refusal_ = std::move(pendingEnd_);
      return;
    }
    const auto [type, body] = unwrap(*stmt);
    if (type == "TransactionStmt") return transactionControl(*body, byte);
    if (auto verdict = readingVerdict(*stmt)) refusal_ = refuse(byte, std::move(*verdict));
  }

  TextVerdict verdict() && { return TextVerdict{std::move(refusal_), fits_}; }

 private:
  void transactionControl(const json& body, std::size_t byte) {
    const std::string kind = text(body, "kind");
    if (kind == "TRANS_STMT_BEGIN" || kind == "TRANS_STMT_START") {
      const json* options = member(body, "options");
      if (options != nullptr && asksReadWrite(*options)) {
        refusal_ = refuse(byte, {kind == "TRANS_STMT_BEGIN" ? "BEGIN READ WRITE" : "START TRANSACTION READ WRITE",
                                 kLiftsGuard});
      }
    } else if (kind == "TRANS_STMT_COMMIT" || kind == "TRANS_STMT_ROLLBACK") {
      pendingEnd_ = refuse(byte, {kind == "TRANS_STMT_COMMIT" ? "COMMIT" : "ROLLBACK",
                                  "the statements after it would run outside the read-only transaction"});
    } else if (kind == "TRANS_STMT_PREPARE") {
      refusal_ = refuse(byte, {"PREPARE TRANSACTION", "it ends the read-only transaction"});
    } else if (kind == "TRANS_STMT_COMMIT_PREPARED" || kind == "TRANS_STMT_ROLLBACK_PREPARED") {
      refusal_ = refuse(byte, {kind == "TRANS_STMT_COMMIT_PREPARED" ? "COMMIT PREPARED" : "ROLLBACK PREPARED",
                               kChangesData});
    }
    // SAVEPOINT, RELEASE and ROLLBACK TO stay inside the transaction.
  }

  Refusal refuse(std::size_t byte, Verdict verdict) const {
    return Refusal{index_, positionOfByte(text_, skipSpaceAndComments(text_, byte)), std::move(verdict.kind),
                   std::move(verdict.reason)};
  }

  std::string_view text_;
  std::size_t index_ = 0;
  std::optional<Refusal> refusal_;
  std::optional<Refusal> pendingEnd_;
  bool fits_ = true;
};

}  // namespace

TextPosition positionOfByte(std::string_view text, std::size_t byteOffset) {
  TextPosition position{1, 1, 1};
  byteOffset = std::min(byteOffset, text.size());
  for (std::size_t byte = 0; byte < byteOffset; ++byte) {
    const char c = text[byte];
    if (isContinuationByte(c)) continue;
    ++position.offset;
    if (c == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

std::string Refusal::message() const {
  const std::string where = "line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
  if (kind.empty()) {
    return "ERROR: " + reason + (position.offset > 0 ? " (" + where + ")" : "") +
           ". A read-only connection runs only SQL that the PostgreSQL 15 parser reads; "
           "a connection with \"Allow changes to data\" on is not checked.";
  }
  return "ERROR: cannot execute " + kind + " in a read-only transaction: " + reason + " (statement " +
         std::to_string(statement) + ", " + where +
         "). Turn on \"Allow changes to data\" in the connection's details to run it.";
}

TextVerdict classifySql(std::string_view sql) {
  // libpq sends the text up to its first NUL; the parser reads that much too.
  const std::string text(sql.substr(0, sql.find('\0')));
  const ParseResult parsed(text.c_str());
  if (const PgQueryError* error = parsed.result.error) {
    Refusal refusal;
    refusal.reason = error->message != nullptr ? error->message : "the parser could not read the text";
    if (error->cursorpos > 0) {
      refusal.position = positionOfByte(text, byteOfCharacter(text, static_cast<std::size_t>(error->cursorpos)));
    }
    return TextVerdict{std::move(refusal), false};
  }
  // The tree of a long script is large: each statement is judged as it is
  // read and then dropped, so only one is held at a time.
  TextJudge judge(text);
  constexpr int kStatementDepth = 2;  // root object, "stmts" array, statement
  const json rest = json::parse(parsed.result.parse_tree, [&](int depth, json::parse_event_t event, json& value) {
    if (depth != kStatementDepth || event != json::parse_event_t::object_end) return true;
    judge.statement(value);
    return false;
  });
  return std::move(judge).verdict();
}
