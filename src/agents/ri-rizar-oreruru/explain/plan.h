// plan.h: what the EXPLAIN worker does with the server's answer to
// "EXPLAIN (VERBOSE, FORMAT JSON)": read it, look for a sequential scan (the
// no-index insight), redact the free-text values that can carry literals from
// the query, and write the plan document the sample carries.
//
//   auto plan = explain::ParsePlan(column_bytes);      // array of plan objects
//   if (redact) explain::RemovePII(&*plan);
//   auto insights = explain::AnalyzePlan(*plan);       // same answer either way
//   auto doc = explain::PlanDocument(*plan);           // {"Explain":...,"ExplainType":...}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/telemetry/telemetry.h"

namespace agents::ri_rizar_oreruru::explain {

// What every redacted value becomes (43 characters).
inline constexpr std::string_view kPlaceholder = "<removed due to potentially sensitive data>";
// The plan document's "ExplainType".
inline constexpr std::string_view kExplainType = "pgsql/json/1";
// The deepest nesting of arrays and objects a plan may have. Real plans nest a
// few levels per plan node, so this leaves room for plans of hundreds of
// nodes while keeping the recursive walks below far from the stack's end.
inline constexpr int kMaxPlanDepth = 1000;
// The largest EXPLAIN answer a sample is given the plan of, in bytes. A plan
// grows with the relations the planner touches, not with the statement: a
// short SELECT over a table of a thousand partitions plans to a megabyte, and
// a few UNION ALL arms of it to tens of megabytes. Every sample queued or
// batched between the worker and an upload (hundreds can wait) would hold
// such a plan whole, and its parsed form several times that.
inline constexpr size_t kMaxPlanBytes = size_t{4} << 20;

struct PlanInsights {
  bool has_seq_scan = false;

  // With a sequential scan: "host.queries.q.<id as %016x>.no_index.tput" 'g' 1
  // and "host.totals.queries.no_index.tput" 'c' 1, in that order; else none.
  std::vector<core::telemetry::Specimen> GetMetrics(uint64_t query_id) const;
};

// The insights of a parsed EXPLAIN result: each element's "Plan" object is
// searched; elements without one count for nothing.
PlanInsights AnalyzePlan(const core::Json& result);
// Sets has_seq_scan when the node, or a node under its "Plans", is exactly a
// "Seq Scan"; the search does not go below a sequential scan.
void AnalyzeSubplan(const core::Json& node, PlanInsights* insights);

// Replaces, in place, every value that could carry query literals with the
// placeholder: the values of "Filter", "Hash Cond", "Index Cond", "Merge
// Cond", "Recheck Cond" and "Output" whatever they are, and every non-number
// scalar except those under the 22 kept keys ("Node Type", "Relation Name",
// "Plan Rows", ...). Arrays are redacted element by element (numbers stay).
void RemovePII(core::Json* result);
void RemovePiiFromNode(core::Json* object);
void RemovePiiFromList(core::Json* array);

// The bytes of the EXPLAIN column as a JSON array of objects. Bytes that are
// not UTF-8 (a SQL_ASCII database passes them through unconverted) become
// U+FFFD first, so such a plan is kept rather than lost. An empty array is
// the error "unexpected EOF"; nesting beyond kMaxPlanDepth is refused.
core::Result<core::Json> ParsePlan(std::string_view bytes);

// The plan document: {"Explain":<result>,"ExplainType":"pgsql/json/1",
// "ExplainWarnings":[]} as compact JSON with members in ascending byte order
// and '<', '>', '&', U+2028 and U+2029 escaped, numbers as they were read.
core::Result<std::string> PlanDocument(const core::Json& result);

// A plan document redacted after the fact (the uploader withholds a text the
// worker did not redact for): its "Explain" member through RemovePII and the
// document written again by PlanDocument's rules. None when it is not a plan
// document or its plan nests deeper than kMaxPlanDepth. Redacting a redacted
// document changes nothing.
std::optional<std::string> RedactPlanDocument(std::string_view document);

// Each invalid UTF-8 byte replaced by U+FFFD; valid text unchanged.
std::string ValidUtf8(std::string_view bytes);

}  // namespace agents::ri_rizar_oreruru::explain
