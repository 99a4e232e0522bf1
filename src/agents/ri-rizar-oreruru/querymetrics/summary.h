// summary.h: one pg_stat_statements row as scanned, the rows of one key added
// up within a cycle, and the rate state of a key.
//
// Three row kinds trade memory against processor time: "mem" parses every
// number at scan time and sums at once; "cpu" and "both" convert only calls
// and the two ids and keep the other columns as text, parsing them only for
// keys whose calls changed since their last derivation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/telemetry/timeseries/deriver.h"
#include "core/ts/ts.h"
#include "sql/convert.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// The `optimization` option: 0 "cpu", 1 "mem", 2 "both".
enum class OptimizationType : uint8_t { kCPU = 0, kMem = 1, kBoth = 2 };
std::string_view String(OptimizationType t);
// "cpu", "mem" or "both"; anything else is the error "bad optimization type".
core::Result<OptimizationType> ParseOptimization(std::string_view text);

// The 18 counters, in the order every kind stores, adds and derives them.
enum Field : uint8_t {
  kCalls, kTotalTime, kRows, kSharedBlksHit, kSharedBlksRead, kSharedBlksDirtied,
  kSharedBlksWritten, kLocalBlksHit, kLocalBlksRead, kLocalBlksDirtied, kLocalBlksWritten,
  kTempBlksRead, kTempBlksWritten, kBlkReadTime, kBlkWriteTime, kPlans, kPlanTime, kWalBytes,
};
inline constexpr size_t kNumCounters = 18;
// Scan destinations per row after the key: columns 2 to 21.
inline constexpr size_t kNumParams = 20;
// The texts a "cpu" row keeps: every counter but calls.
inline constexpr size_t kNumTexts = kNumCounters - 1;
// Of those, the first 14 must parse; plans, planTime and walBytes may be empty.
inline constexpr size_t kNumRequiredTexts = 14;

enum class SummaryKind : uint8_t { kParsed, kRaw, kString };

// One scanned row.
class StmtSummary {
 public:
  virtual ~StmtSummary() = default;
  virtual double Calls() const = 0;
  virtual const std::string& DatID() const = 0;
  // Where a scan puts columns 2 to 21, in column order.
  virtual std::vector<sql::Dest> QueryParams() = 0;
  virtual const std::string& UserID() const = 0;
  virtual SummaryKind Kind() const = 0;
};

class StmtParsedSummary;

// The rows of one key within one cycle.
class StmtSummaryAdder {
 public:
  virtual ~StmtSummaryAdder() = default;
  // A row of the kind this adder does not take is a programming error: panics.
  virtual void Add(const StmtSummary& row) = 0;
  virtual double Calls() const = 0;
  virtual core::Result<StmtParsedSummary> Results() const = 0;
};

// Numbers; "mem" rows and adders, and the rates of a key.
class StmtParsedSummary final : public StmtSummary, public StmtSummaryAdder {
 public:
  std::array<double, kNumCounters> v{};
  std::string datid;
  std::string userid;

  double Get(Field f) const { return v[f]; }
  double Calls() const override { return v[kCalls]; }
  const std::string& DatID() const override { return datid; }
  std::vector<sql::Dest> QueryParams() override;
  const std::string& UserID() const override { return userid; }
  SummaryKind Kind() const override { return SummaryKind::kParsed; }

  void Add(const StmtSummary& row) override;
  core::Result<StmtParsedSummary> Results() const override { return *this; }
};

// "cpu" rows: the texts are views into the scan, valid until the next scan.
class StmtRawSummary final : public StmtSummary {
 public:
  double calls = 0;
  std::string datid;
  std::string userid;
  std::array<sql::RawBytes, kNumTexts> raw{};  // totalTime .. walBytes

  double Calls() const override { return calls; }
  const std::string& DatID() const override { return datid; }
  std::vector<sql::Dest> QueryParams() override;
  const std::string& UserID() const override { return userid; }
  SummaryKind Kind() const override { return SummaryKind::kRaw; }
};

// A raw row's texts copied, to outlive the scan.
class StmtStringSummary final : public StmtSummary {
 public:
  double calls = 0;
  std::string datid;
  std::string userid;
  std::array<std::string, kNumTexts> text;  // totalTime .. walBytes

  double Calls() const override { return calls; }
  const std::string& DatID() const override { return datid; }
  std::vector<sql::Dest> QueryParams() override;
  const std::string& UserID() const override { return userid; }
  SummaryKind Kind() const override { return SummaryKind::kString; }
};

// "cpu" and "both" adders: the rows' texts, parsed only by Results.
class StmtStringSummarySet final : public StmtSummaryAdder {
 public:
  void Add(const StmtSummary& row) override;
  double Calls() const override { return calls_; }
  // The first text that does not parse (an empty one among the required 14
  // included) fails the whole key.
  core::Result<StmtParsedSummary> Results() const override;
  size_t Items() const { return items_.size(); }

 private:
  double calls_ = 0;
  std::string datid_;
  std::string userid_;
  std::vector<StmtStringSummary> items_;
};

std::unique_ptr<StmtSummary> NewStmtSummary(OptimizationType opt);
std::unique_ptr<StmtSummaryAdder> NewStmtSummaryAdder(OptimizationType opt);

// A counter text as the server writes it ("12", "1.5e+20", "NaN"), read the
// same whatever the process locale.
core::Result<double> ParseCounter(std::string_view text);

// The rate state of one key: one Deriver per counter.
class StmtSummaryDeriv {
 public:
  // Per-second rates since the last derived values (0 for a first value or a
  // counter that went down, and all 0 when the calls went down: the entry
  // started over); the values become the last ones.
  StmtParsedSummary Derive(const StmtParsedSummary& cur, core::ts::Ts now);
  // Moves the last second of every counter to `now`, keeping the values.
  void Advance(core::ts::Ts now);
  // The last derived values (all 0 before the first).
  StmtParsedSummary Last() const;
  // Takes `part` out of the last values, keeping their seconds.
  void Discount(const StmtParsedSummary& part);

 private:
  std::array<core::telemetry::timeseries::Deriver, kNumCounters> d_;
};

}  // namespace agents::ri_rizar_oreruru::querymetrics
