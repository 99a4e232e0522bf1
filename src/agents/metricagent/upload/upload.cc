// upload.cc: the once-a-second query-sample uploader.
#include "agents/metricagent/upload/upload.h"

#include <re2/re2.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "agents/queryagent/filter/pattern/pattern.h"
#include "core/digest/digest.h"
#include "core/format.h"
#include "log/log.h"
#include "pq/utf8.h"
#include "security-gateway/client/queries.h"

namespace agents::metricagent::upload {

namespace {

// Every so many cycles the uploader logs what it sent.
constexpr int kReportCycles = 60;

bool runtimeEnabled(const Settings& s) {
  return s.sampling_runtime_enabled != nullptr && s.sampling_runtime_enabled->Get();
}

// The plan's JSON text, empty when there is none.
std::string planText(const core::Json& plan) {
  if (plan.is_null()) return {};
  if (plan.is_string()) return plan.get<std::string>();
  return core::DumpJson(plan);
}

// The plan and the EXPLAIN error's text of a statement whose text is
// withheld carry its literal values: the plan stays only redacted, the error
// text goes.
void withholdPlan(api_client::QuerySample& sample, const Settings& s) {
  if (sample.ExplainError) sample.ExplainError->Message.clear();
  std::string plan = planText(sample.Plan);
  sample.Plan = nullptr;
  if (plan.empty() || !s.redact_plan) return;
  if (auto redacted = s.redact_plan(plan); redacted && !redacted->empty()) sample.Plan = std::move(*redacted);
}

void emptyText(api_client::QuerySample& sample, std::string reason) {
  sample.Text.clear();
  sample.TextEmptyReason = std::move(reason);
  sample.Truncated = false;
}

}  // namespace

bool ApplyTextPolicy(api_client::QuerySample& sample, const Settings& s) {
  const bool runtime = runtimeEnabled(s);
  if (s.disable_sampling && !runtime) return false;
  if (s.pattern_filter && !s.pattern_filter->CanSample(sample.Text)) return false;
  if (s.disable_sampling_text && !runtime && !(s.text_allowed && s.text_allowed(sample.Query))) {
    emptyText(sample, "text-disabled");
    withholdPlan(sample, s);
    return true;
  }
  if (sample.Text.empty() || sample.Text == "/**/") {
    std::string reason = sample.TextEmptyReason.empty() ? std::string("text-empty") : sample.TextEmptyReason;
    emptyText(sample, std::move(reason));
    return true;
  }
  if (!s.comments_only) return true;

  // Comments only: the statement itself never leaves, nor its plan.
  std::string text = std::move(sample.Text);
  auto d = core::digest::Digest(text, core::digest::Flag::digestCollectComments);
  std::string comments = std::move(d.comments);
  withholdPlan(sample, s);
  sample.Truncated = false;
  if (comments.empty()) {
    emptyText(sample, "comments-empty");
    return true;
  }
  if (s.comment_regexp == nullptr) {
    sample.Text = std::move(comments);
    return true;
  }
  // As the pattern filter reads a text: a byte that is not UTF-8 (the sniffer
  // or the slow log of a SQL_ASCII database) is one character, U+FFFD, which
  // is also how the upload writes it. RE2 reads such a byte as no character
  // at all, so a pattern such as "/\*.*\*/" matched nothing and the comment
  // was withheld, and "app=\S+" kept only what stood before the byte.
  if (!pq::IsValidUtf8(comments)) comments = pq::ValidUtf8(comments);
  re2::StringPiece match;
  if (!s.comment_regexp->Match(comments, 0, comments.size(), re2::RE2::UNANCHORED, &match, 1)) {
    emptyText(sample, "comments-mismatch");
    return true;
  }
  std::string part(match.data(), match.size());
  const bool opens = part.size() >= 2 && part.compare(0, 2, "/*") == 0;
  const bool closes = part.size() >= 2 && part.compare(part.size() - 2, 2, "*/") == 0;
  if (!opens) part = "/* " + part;
  if (!closes) part += " */";
  sample.Text = std::move(part);
  return true;
}

Taken TryGetSample(SampleQueue& samples, const Settings& s) {
  auto got = samples.TryReceive();
  if (!got) return {nullptr, !samples.Closed(), false};
  std::unique_ptr<api_client::QuerySample> sample = std::move(*got);
  if (!sample || !ApplyTextPolicy(*sample, s)) return {nullptr, true, true};
  return {std::move(sample), true, true};
}

void PreProcessSecGwSamples(std::vector<api_client::QuerySample>& batch, const Settings& s) {
  if (s.gateway == nullptr) return;
  std::vector<security_gateway::client::QuerySample> records;
  std::vector<size_t> kept;  // positions in the batch, in record order
  size_t bad_plans = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    auto& sample = batch[i];
    security_gateway::client::QuerySample rec;
    bool moved = false;
    if (!sample.Text.empty()) {
      rec.Text = std::move(static_cast<std::string&>(sample.Text));
      sample.Text.clear();
      moved = true;
    }
    if (std::string plan = planText(sample.Plan); !plan.empty()) {
      sample.Plan = nullptr;
      // The gateway's record carries the plan as JSON, and one plan that is
      // not (a sniffer's text in another form) failed the whole batch, every
      // sample's text lost with it. That plan alone is left out: it carries
      // literals, so it goes to neither side.
      if (core::Json::accept(plan)) {
        rec.Plan.text = std::move(plan);
        moved = true;
      } else {
        ++bad_plans;
      }
    }
    if (sample.ExplainError && !sample.ExplainError->Message.empty()) {
      rec.PlanErrMsg = sample.ExplainError->Message;
      sample.ExplainError.reset();
      moved = true;
    }
    if (moved) {
      records.push_back(std::move(rec));
      kept.push_back(i);
    }
  }
  if (bad_plans > 0) logging::Warnf("SG SaveSamples: %d plans are not JSON, left out", bad_plans);
  if (records.empty()) return;
  auto saved = s.gateway->SaveSamples(records);
  const auto& ids = saved.value.SampleIds;
  if (!saved.reply.ok() || ids.size() != records.size()) {
    // What was moved stays with neither: the service must not get texts the
    // gateway was meant to keep.
    logging::Warnf("SG SaveSamples failed [%d/%d]: %v", records.size(), ids.size(),
                   saved.reply.error ? saved.reply.error->text() : std::string("<nil>"));
    return;
  }
  // A null or empty id names nothing the gateway keeps: "VAVE:" alone would
  // send the service a reference to no text. That sample goes without one,
  // as after a failed call; the others keep theirs.
  size_t missing = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    if (ids[k].empty()) {
      ++missing;
      continue;
    }
    batch[kept[k]].Text = "VAVE:" + ids[k];
  }
  if (missing > 0) {
    logging::Warnf("SG SaveSamples gave no id for %d of %d records", missing, records.size());
  }
}

namespace {

// No NaN or infinity anywhere in the plan. Iterative: a plan may be deep.
bool finiteNumbers(const core::Json& plan) {
  std::vector<const core::Json*> todo{&plan};
  while (!todo.empty()) {
    const core::Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_float() && !std::isfinite(v->get<double>())) return false;
    if (v->is_structured()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return true;
}

// Posts one batch; the check-in follows the answer. True when it was taken.
bool postBatch(std::vector<api_client::QuerySample>& batch, checkin::State& state, const Settings& s) {
  // A NaN or an infinity cannot be written as JSON: one such number fails the
  // whole body and would lose every other sample of the batch with it. Only
  // another program's record brings one (the sniffer's latency or plan), so
  // that sample alone stays behind.
  const size_t before = batch.size();
  std::erase_if(batch, [](const api_client::QuerySample& q) {
    return !std::isfinite(q.Latency) || !finiteNumbers(q.Plan);
  });
  if (batch.size() != before) {
    logging::Warnf("dropped %d query samples holding a number JSON cannot carry (NaN or infinity)",
                   before - batch.size());
  }
  if (batch.empty()) return false;
  PreProcessSecGwSamples(batch, s);
  api_client::Reply r = s.api->Queries.AddSamples(batch);
  if (!r.ok()) {
    state.Error("");
    logging::Warnf("error sending %d samples to API: %s", batch.size(), r.error->text());
    return false;
  }
  state.Ok();
  return true;
}

// The most samples one post of the final drain carries.
constexpr size_t kRemainingBatch = 256;

}  // namespace

void SendQuerySamplesToAPI(SampleQueue samples, core::Chan<core::WallTime> ticks, checkin::State& state,
                           const Settings& s) {
  int cycles = 0;
  uint64_t total = 0;
  uint64_t bundles = 0;
  bool last = false;
  while (!last) {
    if (!ticks.Receive()) last = true;  // closed: one more cycle, then return
    std::vector<api_client::QuerySample> batch;
    while (true) {
      Taken t = TryGetSample(samples, s);
      if (t.sample) batch.push_back(std::move(*t.sample));
      if (!t.open) {
        logging::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
        last = true;
        break;
      }
      if (!t.more) break;
    }
    if (!batch.empty() && postBatch(batch, state, s)) {
      total += batch.size();
      ++bundles;
    }
    if (++cycles >= kReportCycles || last) {
      if (total > 0) {
        logging::Printf("sent %d query samples (%d bundles) to API", total, bundles);
        bundles = 0;
      }
      cycles = 0;
      total = 0;
    }
  }
}

void SendRemainingSamples(SampleQueue samples, checkin::State& state, const Settings& s, core::Duration limit) {
  const core::SteadyTime deadline = std::chrono::steady_clock::now() + limit;
  std::vector<api_client::QuerySample> batch;
  uint64_t total = 0;
  auto post = [&] {
    if (batch.empty()) return;
    if (postBatch(batch, state, s)) total += batch.size();
    batch.clear();
  };
  while (true) {
    std::unique_ptr<api_client::QuerySample> got;
    core::RecvStatus st = samples.ReceiveUntil(deadline, &got);
    if (st == core::RecvStatus::kOk) {
      if (got && ApplyTextPolicy(*got, s)) batch.push_back(std::move(*got));
      if (batch.size() >= kRemainingBatch) post();
      continue;
    }
    if (st == core::RecvStatus::kTimeout) {
      logging::Warnf("samples queue still open %s after the last tick; not waiting for the rest",
                     core::FormatDuration(limit));
    }
    break;
  }
  post();
  if (total > 0) logging::Printf("sent %d query samples after the last tick", total);
}

}  // namespace agents::metricagent::upload
