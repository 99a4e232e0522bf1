// explain_plan_fuzz.cc: the EXPLAIN worker's reading of the server's answer
// column, over arbitrary bytes: parse, search, redact and write the document.
// Whatever parses must redact into a document that parses back, with no raw
// '<', '>' or '&'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/ri-rizar-oreruru/explain/plan.h"

namespace explain = agents::ri_rizar_oreruru::explain;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto plan = explain::ParsePlan(in);
  if (!plan.ok()) return 0;
  bool before = explain::AnalyzePlan(*plan).has_seq_scan;
  (void)explain::AnalyzePlan(*plan).GetMetrics(1);
  explain::RemovePII(&*plan);
  if (explain::AnalyzePlan(*plan).has_seq_scan != before) std::abort();
  auto doc = explain::PlanDocument(*plan);
  if (!doc.ok()) return 0;  // a non-finite number
  if (doc->find_first_of("<>&") != std::string::npos) std::abort();
  if (!core::ParseJson(*doc).ok()) std::abort();
  return 0;
}
