// summary.cc: row kinds, adders and the rate state of a key.
#include "agents/ri-rizar-oreruru/querymetrics/summary.h"

#include <charconv>

#include "core/format.h"
#include "core/panic.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// Turns pg_stat_statements rows into per-second rates for each key. A row object hands the scan
// its destinations through QueryParams, the scanned row goes into an adder, and Results gives the
// key's summed counters, which StmtSummaryDeriv compares with the last derived ones. Parsed rows
// sum as numbers at once, while raw rows are copied as text and parsed only when Results runs. Row
// and adder must be made for the same optimization, since an adder panics on a kind it does not
// take.
std::string_view String(OptimizationType t) {
  switch (t) {
    case OptimizationType::kCPU: return "cpu";
    case OptimizationType::kMem: return "mem";
    case OptimizationType::kBoth: return "both";
  }
  return "unknown";
}

// The match is exact and case-sensitive, so "CPU" or an empty text is an error.
core::Result<OptimizationType> ParseOptimization(std::string_view text) {
  if (text == "cpu") return OptimizationType::kCPU;
  if (text == "mem") return OptimizationType::kMem;
  if (text == "both") return OptimizationType::kBoth;
  return core::Error("bad optimization type");
}

// from_chars stops at the first character it cannot use, so the end pointer is checked too: "12x"
// stops at "x" and is invalid syntax. Syntax is judged before range, so only a well-formed number
// such as "1e999" is reported as out of range.
core::Result<double> ParseCounter(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || p != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return core::Error(core::Sprintf("parsing %q: invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) {
    return core::Error(core::Sprintf("parsing %q: value out of range", s));
  }
  return v;
}

// ---- Parsed ---------------------------------------------------------------------

std::vector<sql::Dest> StmtParsedSummary::QueryParams() {
  std::vector<sql::Dest> d;
  d.reserve(kNumParams);
  for (size_t f = kCalls; f <= kBlkWriteTime; ++f) d.emplace_back(&v[f]);
  // The two ids sit between blkWriteTime and plans in the column order: 15 counters, 2 ids and 3
  // counters make the 20 of kNumParams.
  d.emplace_back(&datid);
  d.emplace_back(&userid);
  for (size_t f = kPlans; f <= kWalBytes; ++f) d.emplace_back(&v[f]);
  return d;
}

void StmtParsedSummary::Add(const StmtSummary& row) {
  if (row.Kind() != SummaryKind::kParsed) {
    core::Panic("StmtParsedSummary.Add: row is not a parsed summary");
  }
  const auto& r = static_cast<const StmtParsedSummary&>(row);
  // The first non-empty id stands for the key; ids of later rows do not replace it.
  if (datid.empty()) datid = r.datid;
  if (userid.empty()) userid = r.userid;
  for (size_t i = 0; i < kNumCounters; ++i) v[i] += r.v[i];
}

// ---- Raw and string ---------------------------------------------------------------

namespace {
template <typename Texts>
std::vector<sql::Dest> textParams(double* calls, Texts& t, std::string* datid, std::string* userid) {
  std::vector<sql::Dest> d;
  d.reserve(kNumParams);
  d.emplace_back(calls);
  for (size_t i = 0; i < kNumRequiredTexts; ++i) d.emplace_back(&t[i]);
  d.emplace_back(datid);
  d.emplace_back(userid);
  for (size_t i = kNumRequiredTexts; i < kNumTexts; ++i) d.emplace_back(&t[i]);
  return d;
}
}  // namespace

std::vector<sql::Dest> StmtRawSummary::QueryParams() { return textParams(&calls, raw, &datid, &userid); }
std::vector<sql::Dest> StmtStringSummary::QueryParams() { return textParams(&calls, text, &datid, &userid); }

void StmtStringSummarySet::Add(const StmtSummary& row) {
  StmtStringSummary s;
  if (row.Kind() == SummaryKind::kRaw) {
    const auto& r = static_cast<const StmtRawSummary&>(row);
    s.calls = r.calls;
    s.datid = r.datid;
    s.userid = r.userid;
    // Copied because the raw views end with the next scan, while the set keeps its items until
    // Results.
    for (size_t i = 0; i < kNumTexts; ++i) s.text[i].assign(r.raw[i].data);
  } else if (row.Kind() == SummaryKind::kString) {
    s = static_cast<const StmtStringSummary&>(row);
  } else {
    core::Panic("StmtStringSummarySet.Add: row is not a raw or string summary");
  }
  // Calls are summed here so that Calls() can answer without parsing any text. This has to come
  // before the move below, which empties s.
  calls_ += s.calls;
  if (datid_.empty()) datid_ = s.datid;
  if (userid_.empty()) userid_ = s.userid;
  items_.push_back(std::move(s));
}

core::Result<StmtParsedSummary> StmtStringSummarySet::Results() const {
  StmtParsedSummary out;
  out.v[kCalls] = calls_;
  out.datid = datid_;
  out.userid = userid_;
  for (const auto& item : items_) {
    for (size_t i = 0; i < kNumTexts; ++i) {
      // An empty plans, planTime or walBytes adds nothing, so its sum stays 0 unless another row
      // of the key has it.
      if (i >= kNumRequiredTexts && item.text[i].empty()) continue;
      auto x = ParseCounter(item.text[i]);
      if (!x) return x.error();
      // The texts leave out calls, so text[0] is totalTime, which is v[1].
      out.v[i + 1] += *x;
    }
  }
  return out;
}

std::unique_ptr<StmtSummary> NewStmtSummary(OptimizationType opt) {
  if (opt == OptimizationType::kMem) return std::make_unique<StmtParsedSummary>();
  return std::make_unique<StmtRawSummary>();
}

std::unique_ptr<StmtSummaryAdder> NewStmtSummaryAdder(OptimizationType opt) {
  if (opt == OptimizationType::kMem) return std::make_unique<StmtParsedSummary>();
  return std::make_unique<StmtStringSummarySet>();
}

// ---- Rates -------------------------------------------------------------------------

StmtParsedSummary StmtSummaryDeriv::Derive(const StmtParsedSummary& cur, core::ts::Ts now) {
  // Fewer calls than last time: the entry was reset or made again, so every
  // counter started over, also those that have already passed their old value
  // (one slow call after a reset beats the old entry's time); the difference
  // of two entries is no second's work, so the key says nothing once.
  const auto& calls = d_[kCalls].Private();
  // Decided before the loop, because deriving replaces the last values. A zero PrevTs means there
  // is nothing to compare with yet.
  const bool restarted = calls.PrevTs.Seconds() != 0 && cur.v[kCalls] < calls.PrevVal;
  StmtParsedSummary rates;
  // Every counter is derived even after a restart, so that the new values become the baseline:
  // calls going from 500 to 20 give 0, and 30 a second later gives 10.
  for (size_t i = 0; i < kNumCounters; ++i) rates.v[i] = d_[i].Add(cur.v[i], now);
  if (restarted) rates.v.fill(0);
  return rates;
}

void StmtSummaryDeriv::Advance(core::ts::Ts now) {
  for (auto& d : d_) d.Advance(now);
}

StmtParsedSummary StmtSummaryDeriv::Last() const {
  StmtParsedSummary last;
  for (size_t i = 0; i < kNumCounters; ++i) last.v[i] = d_[i].Private().PrevVal;
  return last;
}

void StmtSummaryDeriv::Discount(const StmtParsedSummary& part) {
  // With 100 calls last and a part of 30, 70 remain, so a current value of 75 counts as 5 new
  // calls, not as a restart.
  for (size_t i = 0; i < kNumCounters; ++i) d_[i].Discount(part.v[i]);
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
