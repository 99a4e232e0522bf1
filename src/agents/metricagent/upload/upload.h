// upload.h: the query-sample uploader. Once a second it drains the sample
// queue without waiting, applies the sampling switches and the text policy to
// each sample, moves texts, plans and EXPLAIN error messages to the security
// gateway when one is configured (the service then gets the gateway's
// reference "VAVE:<id>" as the text), and posts the batch to the service.
//
//   upload::Settings s{.api = APIClient(), .disable_sampling = o.disable_sampling, ...};
//   auto st = checkin::Start("sendQuerySamplesToAPI");
//   auto sub = GlobalTicker().Subscribe("sendQuerySamplesToAPI");
//   GoRobust([=] { upload::SendQuerySamplesToAPI(samples, sub.C(), *st, s); });
//
// Text policy, in order: disable-sampling drops every sample (unless sampling
// was switched on at run time); the pattern filter drops what it refuses;
// disable-sampling-text withholds texts except for allowed query ids; an
// empty text is marked; with a comment pattern only the comments (or the
// pattern's part of them) are sent.
//
// Whenever the policy withholds a statement's text, its plan goes only in the
// redacted form the agent core's plan redaction gives (Settings::redact_plan),
// or not at all without one: a verbose plan carries the statement's literal
// values, the very values the policy hides. The text of its EXPLAIN error is
// withheld too (the error code stays).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/common/atomic.h"
#include "api-client/client.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/duration.h"

namespace re2 {
class RE2;
}
namespace security_gateway::client {
class QueriesService;
}
namespace agents::queryagent::filter::pattern {
class PatternFilter;
}

namespace agents::metricagent::upload {

// The queue of finished samples (capacity 256, made by the agent core).
using SampleQueue = core::Chan<std::unique_ptr<api_client::QuerySample>>;

// What the uploader reads of the agent's options and start-up values; fixed
// once the uploader runs, apart from the run-time switch and the allow-list.
struct Settings {
  std::shared_ptr<api_client::Client> api;  // required
  bool disable_sampling = false;             // option disable-sampling
  bool disable_sampling_text = false;        // option disable-sampling-text
  // Switched on at run time overrides both switches above; null: off.
  const common::AtomicBool* sampling_runtime_enabled = nullptr;
  // Query ids whose texts stay although texts are disabled (thread-safe);
  // empty: none.
  std::function<bool(uint64_t)> text_allowed;
  bool comments_only = false;                // query-comment-pattern set
  const re2::RE2* comment_regexp = nullptr;  // none: the whole comments ("*")
  std::shared_ptr<const queryagent::filter::pattern::PatternFilter> pattern_filter;  // may be null
  security_gateway::client::QueriesService* gateway = nullptr;  // none without a gateway
  // The plan of a sample whose text is withheld, with every value that could
  // carry a literal replaced; none (or an empty hook) sends no plan.
  std::function<std::optional<std::string>(std::string_view plan_json)> redact_plan;
};

// One sample taken from the queue without waiting.
struct Taken {
  std::unique_ptr<api_client::QuerySample> sample;  // none: nothing to upload
  bool open = true;                                 // the queue is still open
  bool more = false;                                // go on draining
};
Taken TryGetSample(SampleQueue& samples, const Settings& s);

// The text policy on one sample; false when the sample is dropped.
bool ApplyTextPolicy(api_client::QuerySample& sample, const Settings& s);

// Moves texts, plans and EXPLAIN error messages of the batch to the gateway
// and writes its references into the samples (nothing without a gateway).
void PreProcessSecGwSamples(std::vector<api_client::QuerySample>& batch, const Settings& s);

// The uploader task: returns once the tick queue or the sample queue is
// closed, after finishing that cycle.
void SendQuerySamplesToAPI(SampleQueue samples, core::Chan<core::WallTime> ticks, checkin::State& state,
                           const Settings& s);

// After the ticks have ended: posts what still arrives until the sample queue
// is closed and empty, or `limit` has passed. At shut-down the stages before
// the uploader (the EXPLAIN worker, the slow-log feeder) finish after the
// ticker stopped, and their last samples would otherwise be lost.
void SendRemainingSamples(SampleQueue samples, checkin::State& state, const Settings& s, core::Duration limit);

}  // namespace agents::metricagent::upload
