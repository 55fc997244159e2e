#include "query_plan.h"

#include <simdjson.h>

#include <algorithm>
#include <string>

namespace {

using json = simdjson::dom::element;

std::string textOf(const json& node, std::string_view key) {
  std::string_view value;
  if (node.at_key(key).get_string().get(value) != simdjson::SUCCESS) return "";
  return std::string(value);
}

double numberOf(const json& node, std::string_view key) {
  double value = 0;
  if (node.at_key(key).get_double().get(value) == simdjson::SUCCESS) return value;
  int64_t whole = 0;
  if (node.at_key(key).get_int64().get(whole) == simdjson::SUCCESS) return static_cast<double>(whole);
  return 0;
}

std::string qualified(const json& node) {
  const std::string schema = textOf(node, "Schema");
  const std::string table = textOf(node, "Relation Name");
  return schema.empty() ? table : schema + "." + table;
}

void readNode(const json& node, PlanSummary& summary) {
  const std::string type = textOf(node, "Node Type");
  simdjson::dom::array children;
  const bool hasChildren = node.at_key("Plans").get_array().get(children) == simdjson::SUCCESS;
  if (type == "ModifyTable") {
    // The node's own estimate counts the rows it returns (none without
    // RETURNING); its input is the rows it changes.
    double rows = 0;
    if (hasChildren && children.size() > 0) rows = numberOf(*children.begin(), "Plan Rows");
    summary.modifies.push_back({textOf(node, "Operation"), qualified(node), rows});
  } else if (type == "Seq Scan") {
    PlannedScan scan{textOf(node, "Schema"), textOf(node, "Relation Name"), numberOf(node, "Plan Rows")};
    bool known = false;
    for (PlannedScan& earlier : summary.seqScans) {
      if (earlier.schema == scan.schema && earlier.table == scan.table) {
        earlier.rows = std::max(earlier.rows, scan.rows);
        known = true;
      }
    }
    if (!known) summary.seqScans.push_back(std::move(scan));
  }
  if (hasChildren) {
    for (const json child : children) readNode(child, summary);
  }
}

}  // namespace

std::optional<PlanSummary> readPlan(std::string_view explainJson) {
  simdjson::dom::parser parser;
  json document;
  if (parser.parse(explainJson.data(), explainJson.size()).get(document) != simdjson::SUCCESS) return std::nullopt;
  json top;
  if (document.at_pointer("/0/Plan").get(top) != simdjson::SUCCESS) return std::nullopt;
  PlanSummary summary;
  summary.rows = numberOf(top, "Plan Rows");
  summary.cost = numberOf(top, "Total Cost");
  summary.plan = simdjson::minify(top);
  readNode(top, summary);
  return summary;
}
