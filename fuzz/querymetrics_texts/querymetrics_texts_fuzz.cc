// querymetrics_texts_fuzz.cc: arbitrary bytes as the server's counter texts
// (split on NUL into the 17 text columns of a row) and as an activity
// statement text. Parsing either fails cleanly or gives numbers; a sample's
// text never exceeds its limit and the sample always encodes as valid JSON.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "agents/ri-rizar-oreruru/querymetrics/sampler.h"
#include "agents/ri-rizar-oreruru/querymetrics/summary.h"
#include "core/json.h"
#include "core/record/schema.h"

namespace qm = agents::ri_rizar_oreruru::querymetrics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  qm::StmtStringSummary row;
  row.calls = 1;
  size_t start = 0;
  for (size_t i = 0; i < qm::kNumTexts; ++i) {
    size_t nul = in.find('\0', start);
    row.text[i] = std::string(in.substr(start, nul == std::string_view::npos ? in.size() - start : nul - start));
    start = nul == std::string_view::npos ? in.size() : nul + 1;
  }
  qm::StmtStringSummarySet set;
  set.Add(row);
  set.Add(row);
  (void)set.Results();
  (void)qm::ParseCounter(in);

  qm::SamplingEvent e;
  e.text = std::string(in);
  int64_t max = size % 97, max_important = size % 131;
  bool important = size % 2 == 0;
  auto t = qm::ChooseSampleText(e, important, max, max_important, 1024);
  if (static_cast<int64_t>(t.text.size()) > (important ? max_important : max)) {
    std::abort();
  }
  api_client::QuerySample s;
  s.Query = e.QueryID();
  s.Text = t.text;
  s.Truncated = t.truncated;
  s.TextEmptyReason = t.empty_reason;
  auto json = core::record::Encode(s);
  if (!json.ok() || !core::ParseJson(*json).ok()) std::abort();
  return 0;
}
