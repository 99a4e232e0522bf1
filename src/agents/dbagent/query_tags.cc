// query_tags.cc: query-tag filtering, de-duplication, budget and upload.
#include "agents/dbagent/query_tags.h"

#include <atomic>
#include <random>
#include <system_error>

#include "core/format.h"
#include "core/select.h"
#include "core/stats/sketch/setbyte/setbyte.h"
#include "core/task.h"
#include "core/ts/ts.h"
#include "log/log.h"

namespace agents::dbagent {

namespace sk = core::stats::sketch;

TagNameSets& QueryTagSets() {
  static TagNameSets sets;
  return sets;
}

void SetQueryTagSets(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
  auto& s = QueryTagSets();
  s.allow = {allow.begin(), allow.end()};
  s.deny = {deny.begin(), deny.end()};
}

void ResultLogger::Report(const std::vector<api_client::Query>& batch) {
  logging::Debugf("Sent tags for %d queries", batch.size());
}

ProcessTagsInputs ProcessTagsInputs::FromOptions(const QaOptions& o) {
  ProcessTagsInputs in;
  in.max_tag_slots = o.max_tag_slots;
  in.host_id = o.host_id;
  in.dry_run = o.dry_run;
  return in;
}

std::vector<api_client::Query> BuildPayload(
    const std::unordered_map<uint64_t, std::vector<QueryTag>>& pending) {
  std::vector<api_client::Query> out;
  out.reserve(pending.size());
  for (const auto& [id, tags] : pending) {
    if (id == 0) continue;  // spends budget and sketch, but is never uploaded
    api_client::Query q;
    q.Id = id;
    auto& m = q.Tags.emplace();
    for (const auto& t : tags) m[t.Key].push_back(t.Value);
    out.push_back(std::move(q));
  }
  return out;
}

// What the upload task shares with the processor: the token and the tags of
// failed uploads on their way back.
struct TagProcessor::Shared {
  std::atomic<bool> uploading{false};  // the token is out
  std::mutex mu;
  std::vector<QueryTag> returned;  // guarded by mu
};

namespace {

enum class Upload {
  kDelivered,
  kRetry,    // no verdict on the batch: unreachable, timed out, overloaded
  kRefused,  // the service answered: the same batch would get the same answer
};

// Uploads one batch. Only a batch the service did not judge is worth sending
// again: one it refused (a client error, or any other answer but 200) would be
// refused at every later upload too, and, put back each time, would fill the
// pending table and keep every new tag out for good.
Upload sendTags(agents::queries::ApiClient& api, const std::vector<api_client::Query>& batch) {
  auto reply = api.BulkCreate(batch);
  const int64_t status = reply.StatusCode();
  const bool judged = status != 0 && status < 500 && status != 408 && status != 429;
  if (!reply.ok()) {
    logging::Warnln("can't update tags:", *reply.error);
    return judged ? Upload::kRefused : Upload::kRetry;
  }
  if (status != 200) {
    logging::Warnln("can't update tags: HTTP", status);
    return judged ? Upload::kRefused : Upload::kRetry;
  }
  return Upload::kDelivered;
}

}  // namespace

TagProcessor::TagProcessor(ProcessTagsInputs in)
    : in_(std::move(in)),
      names_(in_.names ? in_.names : &QueryTagSets()),
      seen_(sk::set::NewSketch(in_.max_tag_slots)),
      shared_(std::make_shared<Shared>()) {
  if (!in_.random) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    in_.random = [gen] { return std::uniform_real_distribution<double>(0, 1)(*gen); };
  }
  if (!in_.run_upload) {
    in_.run_upload = [](std::function<void()> fn) { core::StartTask("sendTags", std::move(fn)).Detach(); };
  }
  pending_.reserve(kStartBudget);
  next_upload_ = in_.clock->Now() + kTagPeriod;
}

size_t TagProcessor::PendingTags() const { return pending_count_; }

std::string TagProcessor::metricName(const char* suffix) const {
  return "agents." + core::telemetry::ScrubMetricNameComponent(in_.program_name) + ".querytag." +
         suffix;
}

void TagProcessor::OnTag(const QueryTag& tag) {
  if (!names_->allow.empty()) {
    if (!names_->allow.count(tag.Key)) return;
  } else if (names_->deny.count(tag.Key)) {
    return;
  }
  if (n_ >= budget_ || pending_count_ >= kMaxPendingTags) {
    ++discarded_;  // not recorded: a later period may admit it
    return;
  }
  std::string key = std::to_string(tag.Query) + ":" + tag.Key + ":" + tag.Value;
  switch (sk::setbyte::Update(*seen_, key)) {
    case sk::set::kDefinitelySeen:
      ++definitely_;
      return;
    case sk::set::kPerhapsSeen:
      ++perhaps_;
      break;
    case sk::set::kNeverSeen:
      ++never_;
      break;
  }
  pending_[tag.Query].push_back(tag);
  ++pending_count_;
  ++n_;
}

// Puts the tags of failed uploads back, as far as the pending bound allows.
void TagProcessor::takeReturned() {
  std::vector<QueryTag> back;
  {
    std::lock_guard lk(shared_->mu);
    back.swap(shared_->returned);
  }
  for (auto& t : back) {
    if (pending_count_ >= kMaxPendingTags) {
      ++discarded_;
      continue;
    }
    pending_[t.Query].push_back(std::move(t));
    ++pending_count_;
  }
}

void TagProcessor::upload(core::WallTime now) {
  double u = in_.random();
  next_upload_ = now + std::chrono::duration_cast<core::Duration>(kTagPeriod * (0.9 + u / 5));
  if (budget_ < kBudgetCeiling) budget_ += (kBudgetCeiling - kStartBudget) / kBudgetSteps;
  auto payload = BuildPayload(pending_);
  size_t held = pending_.size();
  pending_ = {};
  pending_.reserve(held);
  pending_count_ = 0;
  if (in_.reporter) in_.reporter->Report(payload);
  if (in_.metrics) points_[metricName("new.tput")] = {metricName("new.tput"), double(n_), core::telemetry::kGauge};
  n_ = 0;
  if (!in_.api || in_.dry_run || payload.empty()) {
    shared_->uploading = false;
    return;
  }
  // Shared with the task: an upload that cannot get one gives the tags back.
  auto batch = std::make_shared<const std::vector<api_client::Query>>(std::move(payload));
  auto giveBack = [](Shared& shared, const std::vector<api_client::Query>& payload) {
    {
      std::lock_guard lk(shared.mu);
      for (const auto& q : payload) {
        if (!q.Tags) continue;
        for (const auto& [key, values] : *q.Tags) {
          for (const auto& v : values) shared.returned.push_back({q.Id, key, v});
        }
      }
    }
    shared.uploading = false;  // the token goes back after the tags
  };
  try {
    in_.run_upload([shared = shared_, api = in_.api, batch, giveBack] {
      if (sendTags(*api, *batch) == Upload::kRetry) {
        giveBack(*shared, *batch);
      } else {
        shared->uploading = false;
      }
    });
  } catch (const std::system_error& e) {
    // No thread to be had (the thread or memory limit). Escaping, this cost
    // the processor with every pending tag; the tags and the token go back
    // as for an upload without an answer, and the next period tries again.
    logging::Warnln("error starting tag upload:", core::StartTaskError(e).text());
    giveBack(*shared_, *batch);
  }
}

void TagProcessor::OnTick(core::WallTime t) {
  takeReturned();
  auto now = in_.clock->Now();
  // An upload time further ahead than the longest period means the wall
  // clock was set back: waiting for it to come back there would discard
  // every tag past the budget until then.
  const bool clock_went_back = next_upload_ - now > kTagPeriod * 11 / 10;
  // Tags returned by a failed upload are due as well as new ones.
  if ((now > next_upload_ || clock_went_back) && (n_ > 0 || pending_count_ > 0)) {
    bool idle = false;
    if (shared_->uploading.compare_exchange_strong(idle, true)) {
      upload(now);
    } else if (in_.metrics) {
      points_[metricName("send_wait.tput")] = {metricName("send_wait.tput"), 1, core::telemetry::kGauge};
    }
  }
  if (!in_.metrics) return;
  auto put = [&](const char* suffix, uint64_t& counter) {
    if (counter != 0) {
      std::string name = metricName(suffix);
      points_[name] = {name, double(counter), core::telemetry::kGauge};
    }
    counter = 0;
  };
  put("sketch.definitely_seen.tput", definitely_);
  put("sketch.perhaps_seen.tput", perhaps_);
  put("sketch.never_seen.tput", never_);
  put("discarded.tput", discarded_);
  if (points_.empty()) return;
  auto s = core::telemetry::NewSample(in_.host_id, core::ts::FromTime(t));
  *s.Points = std::move(points_);
  points_ = {};
  in_.metrics->Send(std::move(s));
}

void ProcessTags(ProcessTagsInputs in) {
  auto tags = in.tags;
  auto ticks = in.ticks;
  TagProcessor p(std::move(in));
  for (bool open = true; open;) {
    core::Select()
        .Recv(tags, [&](std::optional<QueryTag> t) {
          if (!t) {
            open = false;
            return;
          }
          p.OnTag(*t);
        })
        .Recv(ticks, [&](std::optional<core::WallTime> t) {
          if (!t) {
            open = false;
            return;
          }
          p.OnTick(*t);
        })
        .Wait();
  }
}

}  // namespace agents::dbagent
