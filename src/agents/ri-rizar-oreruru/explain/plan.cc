// plan.cc: plan insights, plan redaction and the plan document.
#include "agents/ri-rizar-oreruru/explain/plan.h"

#include <set>

#include "core/format.h"
#include "core/record/writer.h"
#include "pq/utf8.h"

namespace agents::ri_rizar_oreruru::explain {
namespace {

// Values that hold expressions over the query's columns and constants: always
// replaced, whatever their type.
const std::set<std::string, std::less<>>& redactedPlanKeys() {
  static const auto* keys = new std::set<std::string, std::less<>>{
      "Filter", "Hash Cond", "Index Cond", "Merge Cond", "Recheck Cond", "Output"};
  return *keys;
}

// Values that describe the plan's shape, names of objects and costs: kept when
// scalar. Matched exactly, case and all.
const std::set<std::string, std::less<>>& keptPlanKeys() {
  static const auto* keys = new std::set<std::string, std::less<>>{
      "Actual Loops",    "Actual Rows",   "Actual Startup Time", "Actual Total Time",
      "Alias",           "Function Name", "Group Key",           "Index Name",
      "Join Type",       "Node Type",     "Parent Relationship", "Plan Rows",
      "Plan Width",      "Relation Name", "Scan Direction",      "Sort Key",
      "Sort Method",     "Sort Space Type", "Sort Space Used",   "Startup Cost",
      "Total Cost",      "Total Runtime"};
  return *keys;
}

core::Json placeholder() { return core::Json(std::string(kPlaceholder)); }

// JSON text whose arrays and objects nest at most max_depth levels below the
// outermost one. The parser keeps its own stack, but redaction, the insight
// search and the writer recurse once a level: anything deeper is refused here.
core::Result<core::Json> parseBounded(const std::string& text, int max_depth) {
  bool too_deep = false;
  core::Json::parser_callback_t depth_guard = [&too_deep, max_depth](
                                                  int depth, core::Json::parse_event_t, core::Json&) {
    if (depth > max_depth) {
      too_deep = true;
      return false;  // dropped: the parser keeps its own stack, ours stays short
    }
    return true;
  };
  core::Json value;
  try {
    value = core::Json::parse(text, depth_guard);
  } catch (const std::exception& e) {
    return core::Error(e.what());
  }
  if (too_deep) return core::Error(core::Sprintf("plan nested deeper than %d levels", kMaxPlanDepth));
  return value;
}

}  // namespace

std::vector<core::telemetry::Specimen> PlanInsights::GetMetrics(uint64_t query_id) const {
  if (!has_seq_scan) return {};
  return {
      {core::Sprintf("host.queries.q.%016x.no_index.tput", query_id), 1, 'g'},
      {"host.totals.queries.no_index.tput", 1, 'c'},
  };
}

void AnalyzeSubplan(const core::Json& node, PlanInsights* insights) {
  if (auto t = node.find("Node Type"); t != node.end() && t->is_string() &&
                                       t->get_ref<const std::string&>() == "Seq Scan") {
    insights->has_seq_scan = true;
    return;
  }
  auto plans = node.find("Plans");
  if (plans == node.end() || !plans->is_array()) return;
  for (const auto& child : *plans) {
    if (child.is_object() && !child.empty()) AnalyzeSubplan(child, insights);
  }
}

PlanInsights AnalyzePlan(const core::Json& result) {
  PlanInsights insights;
  if (!result.is_array()) return insights;
  for (const auto& element : result) {
    if (!element.is_object()) continue;
    auto plan = element.find("Plan");
    if (plan != element.end() && plan->is_object() && !plan->empty()) {
      AnalyzeSubplan(*plan, &insights);
    }
  }
  return insights;
}

void RemovePiiFromNode(core::Json* object) {
  for (auto& [key, value] : object->items()) {
    if (redactedPlanKeys().contains(key)) {
      value = placeholder();
    } else if (value.is_object()) {
      RemovePiiFromNode(&value);
    } else if (value.is_array()) {
      RemovePiiFromList(&value);
    } else if (!value.is_number() && !keptPlanKeys().contains(key)) {
      value = placeholder();
    }
  }
}

void RemovePiiFromList(core::Json* array) {
  for (auto& element : *array) {
    if (element.is_object()) {
      RemovePiiFromNode(&element);
    } else if (element.is_array()) {
      RemovePiiFromList(&element);
    } else if (!element.is_number()) {
      element = placeholder();
    }
  }
}

void RemovePII(core::Json* result) {
  // Every element should be a plan object; anything else in the array is
  // treated like a list element, so nothing unexpected leaves unredacted.
  if (result->is_array()) {
    RemovePiiFromList(result);
  } else if (result->is_object()) {
    RemovePiiFromNode(result);
  } else if (!result->is_number()) {
    *result = placeholder();
  }
}

std::string ValidUtf8(std::string_view bytes) { return pq::ValidUtf8(bytes); }

core::Result<core::Json> ParsePlan(std::string_view bytes) {
  if (bytes.empty()) return core::Error("unexpected EOF");
  auto plan = parseBounded(ValidUtf8(bytes), kMaxPlanDepth);
  if (!plan) return plan.error();
  if (!plan->is_array()) return core::Error("EXPLAIN answer is not a JSON array");
  for (const auto& element : *plan) {
    if (!element.is_object()) return core::Error("EXPLAIN answer holds a non-object element");
  }
  if (plan->empty()) return core::Error("unexpected EOF");
  return plan;
}

core::Result<std::string> PlanDocument(const core::Json& result) {
  // The object type keeps members in ascending byte order of their keys, so
  // the server's own member order is not what the document shows.
  core::Json doc = core::Json::object();
  doc["Explain"] = result;
  doc["ExplainType"] = std::string(kExplainType);
  doc["ExplainWarnings"] = core::Json::array();
  core::record::Writer w;
  if (auto st = w.Value(doc); !st) return st.error();
  std::string text = w.Take();
  if (text.empty()) return core::Error("EOF");
  return text;
}

std::optional<std::string> RedactPlanDocument(std::string_view document) {
  // The document holds the plan one level down; it need not be one the worker
  // wrote (the sniffer link's samples bring their own), so it is read with
  // the same bound as an EXPLAIN answer.
  auto doc = parseBounded(ValidUtf8(document), kMaxPlanDepth + 1);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("Explain");
  if (it == doc->end() || !it->is_array()) return std::nullopt;
  RemovePII(&*it);
  auto out = PlanDocument(*it);
  if (!out) return std::nullopt;
  return *out;
}

}  // namespace agents::ri_rizar_oreruru::explain
