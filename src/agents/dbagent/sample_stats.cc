// sample_stats.cc: sample selection.
#include "agents/dbagent/sample_stats.h"

#include "agents/queryagent/filter/drop_quorvantide_queries/drop_quorvantide_queries.h"
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"
#include "agents/queryagent/filter/eligible/eligible.h"
#include "agents/queryagent/filter/limit/limit.h"
#include "agents/queryagent/filter/long_running/long_running.h"
#include "agents/queryagent/filter/query_error/query_error.h"
#include "log/log.h"

namespace agents::dbagent {

namespace filter = agents::queryagent::filter;
using agents::proto::query::QueryEvent;

// Copies the values out, so a later change to the options does not reach settings already taken.
SampleSettings SampleSettings::From(const QaOptions& o) {
  SampleSettings s;
  s.sample_min_family_time = o.sample_min_family_time;
  s.sample_interval = o.sample_interval;
  s.max_sample_slots = o.max_sample_slots;
  s.sample_rate_limit = o.sample_rate_limit;
  s.max_sample_length = o.max_sample_length;
  s.max_important_sample_length = o.max_important_sample_length;
  s.dry_run = o.dry_run;
  s.host_id = o.host_id;
  return s;
}

// The list order is the order the filters are handed to the chain. An empty `random` is replaced
// before the move, so the probability filter gets a usable source.
filter::FilterChain NewSelectionChain(const SampleSettings& s, filter::probability::RandomSource random) {
  if (!random) random = filter::probability::DefaultRandom();
  return filter::NewFilterChain({
      filter::eligible::New(),
      filter::long_running::New(s.sample_min_family_time),
      filter::probability::New(s.sample_interval, s.max_sample_slots, std::move(random)),
      filter::query_error::New(),
      filter::limit::New(s.sample_rate_limit),
      filter::drop_unsampled::New(),
      filter::drop_quorvantide_queries::New(),
  });
}

namespace {

// Cuts to `limit` bytes (never below 0); bytes, not characters.
void cutTo(std::string& text, int64_t limit) {
  // Without this clamp a negative limit would become a huge size_t in the resize below; with it,
  // the text is emptied instead.
  if (limit < 0) limit = 0;
  if (static_cast<int64_t>(text.size()) > limit) text.resize(static_cast<size_t>(limit));
}

}  // namespace

// The Important bit picks which limit applies. With the default settings a 5000-byte text is cut
// to 4096 bytes and marked truncated when unimportant, but kept whole when important, since 5000
// is below 16384.
SamplePtr BuildSample(const QueryEvent& e, filter::Result r, const SampleSettings& s,
                      bool truncated_digest_flag) {
  std::string text = e.Text();
  // Taken before any cut, so the limit checks and the log line below see the original length.
  auto n = static_cast<int64_t>(text.size());
  // A truncated digest marks the sample as truncated even when its text fits the limit; the text
  // itself is then left as it is.
  bool t = truncated_digest_flag && e.DigestIsTruncated();
  bool truncated = false;
  uint64_t id = e.QueryID();
  std::string action = e.Action();
  if (!r.Important() && (t || n > s.max_sample_length)) {
    truncated = true;
    if (n > s.max_sample_length) {
      cutTo(text, s.max_sample_length);
      logging::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, action);
    } else {
      logging::Debugf("Sample text for query %016x/%s was truncated.", id, action);
    }
  } else if (r.Important() && (t || n > s.max_important_sample_length)) {
    truncated = true;
    if (n > s.max_important_sample_length) {
      cutTo(text, s.max_important_sample_length);
      logging::Debugf("Sample text for important query %016x/%s is too long, truncating sample.",
                      id, action);
    } else {
      logging::Debugf("Sample text for important query %016x/%s was truncated.", id, action);
    }
  } else {
    logging::Debugf("capturing sample for %016x/%s db=%q len=%d warn=%t error=%t tags=%d", id,
                    action, e.Database(), n, e.Warnings() > 0, !e.Error().empty(),
                    e.Tags().size());
  }
  auto q = std::make_shared<api_client::QuerySample>();
  q->Query = id;
  q->Database = e.Database();
  q->User = e.User();
  q->Origin = e.Origin();
  q->ApplicationName = e.ApplicationName();
  q->Host = s.host_id;
  // Whole seconds only: the cast drops the fraction, so 12.9 s after the epoch is stored as 12.
  q->Ts = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(e.Timestamp().time_since_epoch()).count());
  q->Latency = filter::Seconds(e.Duration());
  q->SampleError = e.Error();
  q->SampleWarnings = e.Warnings();
  q->Text = std::move(text);
  q->Truncated = truncated;
  q->TextEmptyReason = e.TextEmptyReason();
  q->ConnectionId = e.ConnectionId();
  // Plans are optional per event type, hence the cast; an empty plan leaves the field at its
  // default.
  if (auto* p = dynamic_cast<const QueryEventWithPlan*>(&e)) {
    if (auto plan = p->Plan(); !plan.empty()) q->Plan = core::Json(std::move(plan));
  }
  if (auto* in = dynamic_cast<const agents::proto::query::QueryEventInternal*>(&e)) {
    for (auto& [k, v] : in->Internal()) q->Internal.emplace(k, api_client::Bytes(v));
  }
  return q;
}

// Each event passes two independent steps, digest queueing and then sampling, so a query that is
// never sampled can still have its digest queued.
void SampleStats(SampleStatsInputs in) {
  // Built once for the whole run, so whatever state the filters hold carries over from event to
  // event.
  auto chain = NewSelectionChain(in.settings, std::move(in.random));
  // This send waits, so a full states queue that nobody reads stalls the whole loop.
  auto state = [&](SampleDigestState s) {
    if (in.states) in.states->Send(s);
  };
  while (auto ev = in.events.Receive()) {
    const QueryEvent& e = **ev;
    if (e.IsBlacklisted()) continue;
    // Dry-run skips only the digest step; the sampling below still runs.
    if (std::string digest = e.Digest(); !digest.empty() && in.digests && !in.settings.dry_run) {
      auto st = in.digests->QueueQueryDigest({.Id = e.QueryID(), .Digest = std::move(digest)});
      switch (st) {
        case agents::queries::kQueued:
          state(kDigestQueued);
          if (in.query_log) LogQuery(*in.query_log, e);
          break;
        case agents::queries::kSkipped:
          break;
        case agents::queries::kQueueFull:
          state(kDigestQueueFull);
          break;
        default:
          logging::Debugln("Unknown status queueing digest:", static_cast<int>(st));
      }
    }
    // Without a samples queue the chain is not run at all, so none of the states below are
    // reported either.
    if (!in.samples) continue;
    auto r = chain.Check(in.clock->Now(), filter::EventOf(e));
    // These bits are tested separately, so one event can report several states before its final
    // outcome.
    if (r.Important()) state(kStateImportant);
    if (r.Audit()) state(kStateAudit);
    if (r.RateLimited()) state(kStateRateLimited);
    if (r.Drop()) {
      state(kStateDropped);
      continue;
    }
    // Query id 0 yields no sample even when the chain selected the event; states reported above
    // still stand.
    if (!r.Sample() || e.QueryID() == 0) continue;
    auto sample = BuildSample(e, r, in.settings, in.truncated_digest_flag);
    // Does not wait: when the queue is full the sample is lost, and a slow consumer cannot hold up
    // digest queueing.
    if (in.samples->TrySend(std::move(sample))) {
      state(kSampleSent);
    } else {
      logging::Debugf("unable to send sample for %016x/%s", e.QueryID(), e.Action());
      state(kSampleQueueFull);
    }
  }
}

}  // namespace agents::dbagent
