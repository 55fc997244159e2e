#include "statement_guard.h"

#include <pg_query.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
#include <cctype>
#include <string>
#include <utility>

// A node of libpg_query's parse tree in JSON.
using json = simdjson::dom::element;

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
std::pair<std::string_view, json> unwrap(const json& node) {
  simdjson::dom::object object;
  if (node.get_object().get(object) == simdjson::SUCCESS && object.size() == 1) {
    const auto only = *object.begin();
    return {only.key, only.value};
  }
  return {"", node};
}

std::optional<json> member(const json& body, std::string_view key) {
  json value;
  if (body.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::string_view text(const json& body, std::string_view key) {
  std::string_view value;
  if (body.at_key(key).get_string().get(value) != simdjson::SUCCESS) return {};
  return value;
}

// Fields that are false or zero are left out of the tree.
bool flag(const json& body, std::string_view key) {
  bool value = false;
  return body.at_key(key).get_bool().get(value) == simdjson::SUCCESS && value;
}

std::string lowercase(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// The first value under `key` anywhere below `node`.
std::optional<json> findBelow(const json& node, std::string_view key) {
  simdjson::dom::object object;
  simdjson::dom::array array;
  if (node.get_object().get(object) == simdjson::SUCCESS) {
    for (const auto field : object) {
      if (field.key == key) return field.value;
      if (auto found = findBelow(field.value, key)) return found;
    }
  } else if (node.get_array().get(array) == simdjson::SUCCESS) {
    for (const json item : array) {
      if (auto found = findBelow(item, key)) return found;
    }
  }
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, const char*>, 4> kDataChanges{{
    {"InsertStmt", "INSERT"},
    {"UpdateStmt", "UPDATE"},
    {"DeleteStmt", "DELETE"},
    {"MergeStmt", "MERGE"},
}};

// The first INSERT, UPDATE, DELETE or MERGE below `node` (in a WITH clause).
const char* findDataChange(const json& node) {
  simdjson::dom::object object;
  simdjson::dom::array array;
  if (node.get_object().get(object) == simdjson::SUCCESS) {
    for (const auto field : object) {
      for (const auto& [type, name] : kDataChanges) {
        if (field.key == type) return name;
      }
      if (const char* found = findDataChange(field.value)) return found;
    }
  } else if (node.get_array().get(array) == simdjson::SUCCESS) {
    for (const json item : array) {
      if (const char* found = findDataChange(item)) return found;
    }
  }
  return nullptr;
}

std::vector<json> items(const std::optional<json>& list) {
  std::vector<json> all;
  simdjson::dom::array array;
  if (list && list->get_array().get(array) == simdjson::SUCCESS) {
    for (const json item : array) all.push_back(item);
  }
  return all;
}

// The value of a DefElem's argument as a boolean option reads it: absent is
// true; "false", "off", "no" and 0 are false.
bool optionIsOn(const json& defElem) {
  const auto arg = member(defElem, "arg");
  if (!arg) return true;
  const auto [type, body] = unwrap(*arg);
  if (type == "String") {
    const std::string value = lowercase(text(body, "sval"));
    return value != "false" && value != "off" && value != "no" && value != "0";
  }
  if (type == "Integer") return member(body, "ival").has_value();
  if (type == "Boolean") return flag(body, "boolval");
  return true;
}

// Whether a list of DefElem options holds `name` switched on.
bool hasOption(const json& body, std::string_view listKey, std::string_view name) {
  for (const json& option : items(member(body, listKey))) {
    const auto [type, defElem] = unwrap(option);
    if (type == "DefElem" && text(defElem, "defname") == name && optionIsOn(defElem)) return true;
  }
  return false;
}

// BEGIN, START TRANSACTION, SET TRANSACTION and SET SESSION CHARACTERISTICS
// carry READ WRITE as transaction_read_only = 0. Anything but a plain 1 counts.
bool asksReadWrite(const std::optional<json>& options) {
  for (const json& option : items(options)) {
    const auto [type, defElem] = unwrap(option);
    if (type != "DefElem" || text(defElem, "defname") != "transaction_read_only") continue;
    const auto arg = member(defElem, "arg");
    if (!arg) return true;
    const auto [argType, constant] = unwrap(*arg);
    int64_t value = 0;
    if (argType != "A_Const" || constant.at_pointer("/ival/ival").get_int64().get(value) != simdjson::SUCCESS ||
        value != 1) {
      return true;
    }
  }
  return false;
}

// ---- Naming statements ---------------------------------------------------

// "OBJECT_MATVIEW" -> "MATERIALIZED VIEW", as the server's command tags say.
std::string objectName(std::string_view type) {
  std::string objectType(type.starts_with("OBJECT_") ? type.substr(7) : type);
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

std::string commandName(std::string_view type, const json& body) {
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
    const std::string_view target = text(body, "target");
    return "DISCARD " + std::string(target.starts_with("DISCARD_") ? target.substr(8) : target);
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

std::string reasonForOther(std::string_view type) {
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

// What below a SELECT makes it more than a reading, found in one walk.
struct SelectParts {
  const char* dataChange = nullptr;  // an INSERT, UPDATE, DELETE or MERGE in a WITH clause
  bool into = false;                 // SELECT ... INTO
  std::optional<json> locking;       // FOR UPDATE and the like
};

void findSelectParts(const json& node, SelectParts& parts) {
  simdjson::dom::object object;
  simdjson::dom::array array;
  if (node.get_object().get(object) == simdjson::SUCCESS) {
    for (const auto field : object) {
      for (const auto& [type, name] : kDataChanges) {
        if (field.key == type && parts.dataChange == nullptr) parts.dataChange = name;
      }
      if (field.key == "intoClause") parts.into = true;
      if (field.key == "lockingClause" && !parts.locking) parts.locking = field.value;
      findSelectParts(field.value, parts);
    }
  } else if (node.get_array().get(array) == simdjson::SUCCESS) {
    for (const json item : array) findSelectParts(item, parts);
  }
}

std::optional<Verdict> selectVerdict(const json& body) {
  SelectParts parts;
  findSelectParts(body, parts);
  if (parts.dataChange != nullptr) return Verdict{parts.dataChange, "its WITH clause changes data"};
  if (parts.into) return Verdict{"SELECT INTO", "it creates a table"};
  if (parts.locking) {
    const auto clauses = items(parts.locking);
    const std::string_view strength = clauses.empty() ? "" : text(unwrap(clauses.front()).second, "strength");
    const char* kind = strength == "LCS_FORKEYSHARE"      ? "SELECT FOR KEY SHARE"
                       : strength == "LCS_FORSHARE"       ? "SELECT FOR SHARE"
                       : strength == "LCS_FORNOKEYUPDATE" ? "SELECT FOR NO KEY UPDATE"
                                                          : "SELECT FOR UPDATE";
    return Verdict{kind, "it locks rows"};
  }
  return std::nullopt;
}

std::optional<Verdict> setVerdict(const json& body) {
  const std::string_view kind = text(body, "kind");
  if (kind == "VAR_RESET_ALL") return Verdict{"RESET ALL", kLiftsGuard};
  const std::string name = lowercase(text(body, "name"));
  if (name == "transaction_read_only" || name == "default_transaction_read_only") {
    return Verdict{(kind == "VAR_RESET" ? "RESET " : "SET ") + name, kLiftsGuard};
  }
  if (name == "session characteristics") return Verdict{"SET SESSION CHARACTERISTICS", kLiftsGuard};
  if (name == "transaction" && asksReadWrite(member(body, "args"))) {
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
  if (member(body, "filename")) return Verdict{"COPY TO", "it writes a file on the server"};
  // COPY ... TO STDOUT only reads; the worker reads its data and drops it.
  if (const auto query = member(body, "query")) return readingVerdict(*query);
  return std::nullopt;
}

// `node` is one statement of the tree, {"SelectStmt": {...}}. Transaction
// control is judged by its place among the statements, in TextJudge.
std::optional<Verdict> readingVerdict(const json& node) {
  const auto [type, body] = unwrap(node);
  if (type == "SelectStmt") return selectVerdict(body);
  if (type == "VariableShowStmt" || type == "FetchStmt" || type == "ClosePortalStmt" || type == "DeallocateStmt") {
    return std::nullopt;
  }
  if (type == "VariableSetStmt") return setVerdict(body);
  if (type == "ExplainStmt") {
    const auto query = member(body, "query");
    if (!hasOption(body, "options", "analyze") || !query) return std::nullopt;
    auto inner = readingVerdict(*query);
    if (inner) inner->reason = "EXPLAIN ANALYZE runs it, and " + inner->reason;
    return inner;
  }
  if (type == "DeclareCursorStmt") {
    const auto query = member(body, "query");
    return query ? readingVerdict(*query) : std::nullopt;
  }
  // A prepared statement survives the ROLLBACK that ends the run, and EXECUTE
  // is refused anyway.
  if (type == "PrepareStmt") return Verdict{"PREPARE", "the prepared statement would outlive the run"};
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
  if (type == "VacuumStmt") return !flag(body, "is_vacuumcmd");
  // CREATE INDEX, DROP INDEX, DETACH PARTITION ... CONCURRENTLY.
  if (type == "IndexStmt" || type == "DropStmt" || type == "AlterTableStmt") {
    const auto concurrent = findBelow(body, "concurrent");
    bool on = false;
    return !concurrent || concurrent->get_bool().get(on) != simdjson::SUCCESS || !on;
  }
  return true;
}

// ---- The whole text ------------------------------------------------------

// What one reading of the text looks for; it stops once that is known.
enum class Question { readOnlyRefusal, fitsInOneTransaction };

// Judges the statements one by one, in text order.
class TextJudge {
 public:
  TextJudge(std::string_view text, Question question) : text_(text), question_(question) {}

  bool decided() const { return question_ == Question::readOnlyRefusal ? refusal_.has_value() : !fits_; }

  // `byte` is where the statement's text begins (with the whitespace before it).
  void statement(const json& stmt, std::size_t byte) {
    ++index_;
    if (question_ == Question::fitsInOneTransaction) {
      fits_ = fits_ && fitsInATransactionBlock(stmt);
      return;
    }
    // A transaction's end with statements after it: those would run outside
    // the read-only transaction.
    if (pendingEnd_) {
      refusal_ = std::move(pendingEnd_);
      return;
    }
    const auto [type, body] = unwrap(stmt);
    if (type == "TransactionStmt") return transactionControl(body, byte);
    if (auto verdict = readingVerdict(stmt)) refusal_ = refuse(byte, std::move(*verdict));
  }

  void unreadable(std::string message, std::size_t byte) {
    fits_ = false;
    refusal_ = Refusal{0, positionOfByte(text_, byte), "", std::move(message)};
  }

  std::optional<Refusal> refusal() && { return std::move(refusal_); }
  bool fits() const { return fits_; }

 private:
  void transactionControl(const json& body, std::size_t byte) {
    const std::string_view kind = text(body, "kind");
    if (kind == "TRANS_STMT_BEGIN" || kind == "TRANS_STMT_START") {
      if (asksReadWrite(member(body, "options"))) {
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
  Question question_;
  std::size_t index_ = 0;
  std::optional<Refusal> refusal_;
  std::optional<Refusal> pendingEnd_;
  bool fits_ = true;
};

struct ParseResult {
  PgQueryParseResult result;
  explicit ParseResult(const std::string& text) : result(pg_query_parse(text.c_str())) {}
  ~ParseResult() { pg_query_free_parse_result(result); }
  ParseResult(const ParseResult&) = delete;
  ParseResult& operator=(const ParseResult&) = delete;
};

// libpg_query's cost grows faster than the text: a long script is parsed a
// piece of about this size at a time.
constexpr std::size_t kPieceSize = 16 * 1024;

// Where the piece starting at `start` may end: after the first line break that
// follows a semicolon (and nothing but blanks) once the piece is long enough,
// on a line without "--", whose comment would hide the semicolon and still
// end at the line break. A cut that is not between statements (inside a
// string, a block comment or a CREATE RULE's parentheses) leaves a piece the
// parser refuses; the piece is then parsed again up to the end of the text.
std::size_t pieceEnd(std::string_view text, std::size_t start) {
  for (std::size_t at = start + kPieceSize; at < text.size(); ++at) {
    at = text.find(';', at);
    if (at == std::string_view::npos) break;
    std::size_t next = at + 1;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r')) ++next;
    if (next >= text.size() || text[next] != '\n') continue;
    const std::size_t lineStart = text.rfind('\n', at) == std::string_view::npos ? 0 : text.rfind('\n', at) + 1;
    if (text.substr(lineStart, at - lineStart).find("--") == std::string_view::npos) return next + 1;
  }
  return text.size();
}

// Parses `text` piece by piece and hands each statement to `judge`, until the
// judge has its answer.
void judgeText(std::string_view text, TextJudge& judge) {
  simdjson::dom::parser treeReader;
  for (std::size_t start = 0; start < text.size() && !judge.decided();) {
    std::size_t end = pieceEnd(text, start);
    std::string piece(text.substr(start, end - start));
    auto parsed = std::make_unique<ParseResult>(piece);
    if (parsed->result.error != nullptr && end < text.size()) {
      end = text.size();
      piece = std::string(text.substr(start));
      parsed = std::make_unique<ParseResult>(piece);
    }
    if (const PgQueryError* error = parsed->result.error) {
      std::size_t byte = start;
      if (error->cursorpos > 0) byte += byteOfCharacter(piece, static_cast<std::size_t>(error->cursorpos));
      return judge.unreadable(error->message != nullptr ? error->message : "the parser could not read the text", byte);
    }
    json tree;
    const char* treeText = parsed->result.parse_tree;
    if (treeReader.parse(treeText, std::strlen(treeText)).get(tree) != simdjson::SUCCESS) {
      return judge.unreadable("the parser's tree could not be read", start);
    }
    for (const json& entry : items(member(tree, "stmts"))) {
      const auto stmt = member(entry, "stmt");
      int64_t location = 0;
      if (entry.at_key("stmt_location").get_int64().get(location) != simdjson::SUCCESS) location = 0;
      if (stmt) judge.statement(*stmt, start + static_cast<std::size_t>(location));
      if (judge.decided()) return;
    }
    start = end;
  }
}

// libpq sends the text up to its first NUL; the parser reads that much too.
std::string_view sentText(std::string_view sql) { return sql.substr(0, sql.find('\0')); }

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
         "). This connection is read-only: to run it, open Settings, edit this connection under Databases and "
         "turn on \"Allow changes to data\".";
}

std::optional<Refusal> readOnlyRefusal(std::string_view sql) {
  const std::string_view text = sentText(sql);
  TextJudge judge(text, Question::readOnlyRefusal);
  judgeText(text, judge);
  return std::move(judge).refusal();
}

bool fitsInOneTransaction(std::string_view sql) {
  const std::string_view text = sentText(sql);
  TextJudge judge(text, Question::fitsInOneTransaction);
  judgeText(text, judge);
  return judge.fits();
}
