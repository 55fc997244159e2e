#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a check reads out of the plan PostgreSQL gives for
// `EXPLAIN (FORMAT JSON, VERBOSE)`: the planner's estimates, never a run's.

// A ModifyTable node: which table a statement changes and about how many rows.
struct PlannedChange {
  std::string operation;  // as the plan names it: "Insert", "Update", "Delete", "Merge"
  std::string relation;   // "schema.table"
  double rows = 0;        // the estimated rows of the node's input, the rows to change
};

// A sequential scan: the whole table is read.
struct PlannedScan {
  std::string schema;
  std::string table;
  double rows = 0;  // the rows the scan is estimated to give (after its filter)
};

struct PlanSummary {
  double rows = 0;  // the top node's estimated rows
  double cost = 0;  // the top node's total cost, in the planner's units
  std::vector<PlannedChange> modifies;
  std::vector<PlannedScan> seqScans;  // one per table, in plan order
  std::string plan;                   // the top node, minified JSON
};

// Reads the one-row, one-column text of the EXPLAIN; nothing when it is not a plan.
std::optional<PlanSummary> readPlan(std::string_view explainJson);
