// sampler.h: GetSamples, the activity sampler. Without a sniffer the agent
// sees no single executions, so it reads pg_stat_activity once a tick: idle
// sessions whose statement ended within the last second become query samples
// (when the sampling filters choose them), and active sessions waiting on
// something become wait metrics of their statement.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/checkin/checkin.h"
#include "agents/common/atomic.h"
#include "agents/dbagent/query_tags.h"
#include "agents/queries/digest_queue.h"
#include "agents/queryagent/filter/filter.h"
#include "agents/ri-rizar-oreruru/querymetrics/providers.h"
#include "agents/ri-rizar-oreruru/statements/selector.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/telemetry/telemetry.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::querymetrics {

// Until the settings poller stores the server's track_activity_query_size.
inline constexpr int64_t kDefaultTrackActivityQuerySize = 1024;
// Wait time per statement, wait event and second is capped at one second.
inline constexpr int64_t kMaxWaitTimeUs = 1000000;

// One pg_stat_activity row, also the event the sampling filters judge.
class SamplingEvent final : public agents::queryagent::filter::Event {
 public:
  int64_t duration = 0;  // ns, query_start to state_change; never negative
  std::string database, user, application_name, origin;
  double timestamp = 0;  // query_start, Unix seconds
  std::string text;
  std::optional<double> query_age;  // microseconds since query_start
  std::optional<std::string> wait_event_type, wait_event, backend_type;
  std::string state;

  std::string Action() const override { return "query"; }
  std::string Database() const override { return database; }
  int64_t Duration() const override { return duration; }
  std::string Error() const override { return ""; }
  bool IsCursorOp() const override { return false; }
  std::string Origin() const override { return origin; }
  // Digests the text on first use (nulls as placeholders too); 0 for a text
  // with nothing to digest (a comment alone), which is sampled as no statement.
  uint64_t QueryID() const override;
  std::vector<agents::queryagent::filter::Tag> Tags() const override;
  std::string Text() const override { return text; }
  bool TextIsEmpty() const override { return false; }
  core::WallTime Timestamp() const override;
  std::string User() const override { return user; }
  uint32_t Warnings() const override { return 0; }

  const std::string& Digest() const;
  bool Sensitive() const;

 private:
  void compute() const;
  mutable uint64_t qv_id_ = 0;
  mutable bool computed_ = false;
  mutable std::string digest_;
  mutable std::vector<agents::queryagent::filter::Tag> tags_;
  mutable bool sensitive_ = false;
};

// The whole seconds of a Unix time as the server sent it (query_start).
int64_t WholeSeconds(double unix_seconds);
// A waiting statement's query_age (microseconds) as its "time_us" amount:
// truncated, at least 0 and at most kMaxWaitTimeUs.
int64_t WaitTimeUs(double query_age);

// Adds `amount` to the wait metric of the statement `id` and its wait event
// (suffix "count" or "time_us"), held at the ends of int64_t.
void AddWait(std::map<std::string, int64_t>& waits, uint64_t id, const std::string& event, const char* suffix,
             int64_t amount);

// Scans the current row by the result shape (6, 7, 10 or 14 columns). A
// null database fails the row, except in a row of a background process
// (backend_type present and not "client backend"), which gives
// ErrBackgroundRow: the caller skips it without counting a failure.
core::Result<SamplingEvent> ReadSample(sqlgate::Rows& rows, size_t columns);

// A physical walsender (a standby, pg_receivewal, pg_basebackup) serves no
// database, so its row reads null there; it is no statement of a client
// either, so it gives neither a sample nor a wait. Failing it would mark
// every cycle that sees it as failed and drop that cycle's wait metrics.
const core::Error& ErrBackgroundRow();

// How a sample's text is sent.
struct SampleText {
  std::string text;
  bool truncated = false;
  std::string empty_reason;  // "offhost-prepared-statement", "sensitive-data"
};
SampleText ChooseSampleText(const SamplingEvent& e, bool important, int64_t max_len,
                            int64_t max_important_len, int64_t track_activity_query_size);

struct SamplerParams {
  sqlgate::DB db;
  core::Chan<core::WallTime> ticks;  // the tick's time is the filters' "now"
  core::Chan<core::telemetry::Sample> metrics;
  core::Chan<api_client::QuerySample> samples;
  std::shared_ptr<queries::DigestQueue> digests;  // may be none
  std::shared_ptr<agents::queryagent::filter::FilterChain> chain;
  int64_t max_sample_length = 1024;
  int64_t max_important_sample_length = 1024;
  // The server's track_activity_query_size as the settings poller keeps it
  // (read on every sample: it follows setting changes); none: 1024.
  const common::AtomicUint64* track_activity_query_size = nullptr;
  checkin::StatePtr checkin;

  statements::Catalogue* catalogue = nullptr;
  std::optional<dbagent::QueryTagsChan> query_tags;  // none: no tags
  uint64_t host_id = 0;
  // disable-sampling, and the runtime switch that overrides it.
  bool disable_sampling = false;
  std::function<bool()> sampling_runtime_enabled;
  const core::Clock* clock = nullptr;
  core::Duration setup_retry = std::chrono::minutes(1);
};

void GetSamples(SamplerParams p);

}  // namespace agents::ri_rizar_oreruru::querymetrics
