// cycle.cc: the counter views' known columns, the cycle query built from the
// columns a server has, and the sample of one row.
#include <array>

#include "agents/ri-rizar-oreruru/counters/counters.h"
#include "core/ascii.h"

namespace agents::ri_rizar_oreruru::counters {

// One known column of a view: its metric, type letter and unit factor.
struct CounterCycle::Column {
  std::string_view name;
  uint8_t type;
  double factor;            // the server's milliseconds become microseconds
  std::string_view metric;  // "pgsql.status." + name (+ "_us")
};

namespace {

using Column = CounterCycle::Column;

constexpr std::string_view kQuestions = "pgsql.status.questions";

// Columns that exist in one server version and not another are simply not
// found by the probe; the order here does not matter, the server's does.
constexpr std::array<Column, 16> kDatabaseColumns = {{
    {"numbackends", 'g', 1, "pgsql.status.numbackends"},
    {"xact_commit", 'd', 1, "pgsql.status.xact_commit"},
    {"xact_rollback", 'd', 1, "pgsql.status.xact_rollback"},
    {"blks_read", 'd', 1, "pgsql.status.blks_read"},
    {"blks_hit", 'd', 1, "pgsql.status.blks_hit"},
    {"tup_returned", 'd', 1, "pgsql.status.tup_returned"},
    {"tup_fetched", 'd', 1, "pgsql.status.tup_fetched"},
    {"tup_inserted", 'd', 1, "pgsql.status.tup_inserted"},
    {"tup_updated", 'd', 1, "pgsql.status.tup_updated"},
    {"tup_deleted", 'd', 1, "pgsql.status.tup_deleted"},
    {"conflicts", 'd', 1, "pgsql.status.conflicts"},
    {"temp_files", 'd', 1, "pgsql.status.temp_files"},
    {"temp_bytes", 'd', 1, "pgsql.status.temp_bytes"},
    {"deadlocks", 'd', 1, "pgsql.status.deadlocks"},
    {"blk_read_time", 'd', 1000, "pgsql.status.blk_read_time_us"},
    {"blk_write_time", 'd', 1000, "pgsql.status.blk_write_time_us"},
}};

// The checkpoint times stay in the server's milliseconds.
constexpr std::array<Column, 10> kBgwriterColumns = {{
    {"checkpoints_timed", 'd', 1, "pgsql.status.checkpoints_timed"},
    {"checkpoints_req", 'd', 1, "pgsql.status.checkpoints_req"},
    {"checkpoint_write_time", 'd', 1, "pgsql.status.checkpoint_write_time"},
    {"checkpoint_sync_time", 'd', 1, "pgsql.status.checkpoint_sync_time"},
    {"buffers_checkpoint", 'd', 1, "pgsql.status.buffers_checkpoint"},
    {"buffers_clean", 'd', 1, "pgsql.status.buffers_clean"},
    {"maxwritten_clean", 'd', 1, "pgsql.status.maxwritten_clean"},
    {"buffers_backend", 'd', 1, "pgsql.status.buffers_backend"},
    {"buffers_backend_fsync", 'd', 1, "pgsql.status.buffers_backend_fsync"},
    {"buffers_alloc", 'd', 1, "pgsql.status.buffers_alloc"},
}};

std::span<const Column> known(CounterCycle::View v) {
  if (v == CounterCycle::View::kDatabase) return kDatabaseColumns;
  return kBgwriterColumns;
}

std::string_view viewName(CounterCycle::View v) {
  return v == CounterCycle::View::kDatabase ? "pg_stat_database" : "pg_stat_bgwriter";
}

}  // namespace

const core::Error& ErrNoKnownColumns() {
  static const core::Error e = core::Error::Sentinel("no columns we use to generate metrics");
  return e;
}

const core::Error& ErrNoMetrics() {
  static const core::Error e = core::Error::Sentinel("no metrics");
  return e;
}

core::Result<CounterCycle> CounterCycle::Prepare(View view, const std::vector<std::string>& columns,
                                                 uint64_t host_id) {
  CounterCycle c;
  c.view_ = view;
  c.host_id_ = host_id;
  const bool sum = view == View::kDatabase;
  for (const auto& name : columns) {
    const std::string lower = core::AsciiLowerCopy(name);
    for (const Column& k : known(view)) {
      if (lower != k.name) continue;
      // A column named twice (a view joined onto itself) is read once.
      bool seen = false;
      for (const Column* u : c.columns_) seen = seen || u == &k;
      if (seen) break;
      c.columns_.push_back(&k);
      if (!c.items_.empty()) c.items_ += ", ";
      c.items_ += sum ? "SUM(" + lower + ")" : lower;
      break;
    }
  }
  if (c.columns_.empty()) return ErrNoKnownColumns();
  c.query_ = "SELECT " + c.items_ + " FROM " + std::string(viewName(view));
  return c;
}

core::Result<CounterCycle::Output> CounterCycle::Run(std::span<const double> row,
                                                     core::ts::Ts now) const {
  if (row.size() != columns_.size() || columns_.empty()) return ErrNoMetrics();
  Output out{core::telemetry::NewSample(host_id_, now), std::nullopt};
  double commit = 0, rollback = 0;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = *columns_[i];
    const double value = row[i] * c.factor;
    out.sample.Add(std::string(c.metric), value, c.type);
    if (c.name == "xact_commit") commit = value;
    if (c.name == "xact_rollback") rollback = value;
  }
  if (out.sample.GetNumMetrics() == 0) return ErrNoMetrics();
  if (view_ == View::kDatabase) {
    // A server without xact_rollback still has questions, from the commits.
    const double questions = commit + rollback;
    out.sample.Add(std::string(kQuestions), questions, 'd');
    out.tput = faultloop::Observation{questions, now};
  }
  return out;
}

}  // namespace agents::ri_rizar_oreruru::counters
