// sample_metrics.cc: the per-second query metric aggregation. Longer than most
// files because the event step, the second step and the tag-rate handling
// share the family tables; they are kept together.
#include "agents/dbagent/sample_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "agents/common/paths.h"
#include "agents/dbstatus/dbstatus.h"
#include "agents/queryagent/filter/filter.h"
#include "core/ascii.h"
#include "core/format.h"
#include "core/saturating.h"
#include "core/select.h"
#include "core/ts/ts.h"
#include "core/uuid/uuid.h"
#include "log/log.h"

namespace agents::dbagent {

namespace tm = core::telemetry;
using agents::proto::query::QueryEvent;

namespace {

constexpr char kUnknownDatabase[] = "unknown_database";
constexpr char kUnknownUser[] = "unknown_user";
constexpr char kTotalsPrefix[] = "host.totals.queries";
constexpr char kTagTotalsPrefix[] = "host.totals.queries.tagged";
constexpr auto kMisfireInfoEvery = std::chrono::seconds(300);
// The position of a letter here is also the index of its table in ids_, and OnEvent walks exactly
// these five; a letter added or moved has to be matched there.
constexpr char kActions[] = {'q', 'e', 'f', 'p', 'c'};

uint32_t unixSeconds(core::WallTime t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

struct ErrorStat {
  std::string code;
  uint32_t count = 0;
};

// What one metric prefix has gathered since it was last sent. OnEvent adds to it through touched_,
// and addSpecimens turns it into points and resets it. count, duration and lock_time grow for
// completed executions alone, while the row counters also grow for events that are not completed.
struct QueryMetrics::Family {
  explicit Family(std::string p) : prefix(std::move(p)) {}
  std::string prefix;
  uint64_t count = 0;
  int64_t duration = 0;   // ns
  int64_t lock_time = 0;  // ns
  uint64_t warnings = 0, affected_rows = 0, examined_rows = 0, sent_rows = 0;
  uint64_t no_index = 0, no_good_index = 0, slow = 0, total_errors = 0;
  uint64_t request_len = 0;  // no producer fills it yet
  std::vector<ErrorStat> errors;
  quantile::Stream quantiles{{0.99}};

  // The prefix is kept, so a family stays in its table under the same name and goes on counting
  // after it was sent.
  void reset() {
    count = warnings = affected_rows = examined_rows = sent_rows = 0;
    no_index = no_good_index = slow = total_errors = request_len = 0;
    duration = lock_time = 0;
    errors.clear();
    quantiles.Reset();
  }
};

// The latency histogram: twelve bands and one above the last.
struct QueryMetrics::Histogram {
  struct Band {
    double max;
    std::string name;  // the whole metric name
    uint64_t count = 0;
  };
  std::vector<Band> bands;

  // Builds the metric names once, each band starting where the previous one ended. Labels are
  // zero-padded to nine characters, the length of "1000000us", so that names sort in order of
  // latency: the first is band_0000000us_0000100us. The last label, "inf", stays unpadded.
  Histogram() {
    const std::pair<double, const char*> edges[] = {
        {0.0001, "100us"},   {0.0005, "500us"},    {0.001, "1000us"},   {0.005, "5000us"},
        {0.01, "10000us"},   {0.02, "20000us"},    {0.04, "40000us"},   {0.08, "80000us"},
        {0.16, "160000us"},  {0.32, "320000us"},   {0.64, "640000us"},  {1.0, "1000000us"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    size_t width = 9;
    for (const auto& e : edges) width = std::max(width, std::string_view(e.second).size());
    auto pad = [&](std::string l) { return std::string(width - std::min(width, l.size()), '0') + l; };
    std::string lower = pad("0us");
    for (size_t i = 0; i < std::size(edges); ++i) {
      bool last = i + 1 == std::size(edges);
      std::string upper = last ? edges[i].second : pad(edges[i].second);
      bands.push_back({edges[i].first,
                       "host.totals.queries.latency.band_" + lower + "_" + upper + ".count"});
      lower = upper;
    }
  }
  void Inc(double seconds) {
    // A microsecond or less falls in no band. This also covers a 'c' event without a duration,
    // which OnEvent counts as completed and passes on with 0 seconds.
    if (seconds <= 1e-6) return;
    // The first band that reaches the value takes it, so the edges must stay in ascending order,
    // and an upper edge belongs to its own band: 0.0005 s counts in 100us to 500us, 0.003 s in
    // 1000us to 5000us. The infinite last edge catches the rest.
    for (auto& b : bands) {
      if (b.max >= seconds) {
        ++b.count;
        return;
      }
    }
  }
  void AddSpecimens(tm::Sample& s) const {
    // Bands at zero are sent too, unlike the zero counters of a family.
    for (const auto& b : bands) s.Add(b.name, static_cast<double>(b.count), tm::kCount);
  }
  void Reset() {
    for (auto& b : bands) b.count = 0;
  }
};

// The tag-rate detector counts the tag pairs in the seconds of the metrics
// (current_second_, a slow log's own time), so it also tells how long it has
// watched in them: a log read at full speed covers minutes of its time in a
// second of the wall clock, and on the wall clock the detector stayed
// unprimed for the whole read, dropping the tag metrics of every busy second.
class QueryMetrics::SecondClock final : public core::Clock {
 public:
  // The second is held by reference: Now() follows current_second_ as OnSecond moves it, without a
  // call here. The object that owns the field must therefore stay in place and outlive this clock.
  SecondClock(core::Clock& base, const uint32_t& second) : base_(base), second_(second) {}
  core::WallTime Now() const override { return core::WallTime(std::chrono::seconds(second_)); }
  core::SteadyTime Steady() const override { return base_.Steady(); }
  std::shared_ptr<core::TimerHandle> AfterFunc(core::Duration d, std::function<void()> fn) override {
    return base_.AfterFunc(d, std::move(fn));
  }

 private:
  core::Clock& base_;
  const uint32_t& second_;  // QueryMetrics::current_second_
};

size_t QueryMetrics::TagKeyHash::operator()(const TagKey& k) const {
  // Multiplication binds tighter than ^, so name and value weigh differently: a pair with equal
  // name and value does not cancel to zero, and a swapped pair normally gets another hash.
  return std::hash<std::string>()(k.name) * 31 ^ std::hash<std::string>()(k.value);
}

QueryMetrics::QueryMetrics(SampleMetricsInputs in)
    : in_(std::move(in)),
      o_(*in_.options),
      totals_(std::make_unique<Family>(kTotalsPrefix)),
      tag_totals_(std::make_unique<Family>(kTagTotalsPrefix)),
      hist_(std::make_unique<Histogram>()),
      current_second_(unixSeconds(in_.clock->Now())),
      second_clock_(std::make_unique<SecondClock>(*in_.clock, current_second_)) {
  totals_->quantiles.SetEpsilon(0.001);
  // Called in the body because newDetector hands out *second_clock_, which must exist by then.
  // Without tagging the detector stays null, and both OnEvent and OnSecond test for that.
  if (!o_.disable_tagging) detector_ = newDetector();
  tput_name_ = "agents." + in_.agent_name + ".queries.tput";
  touched_.reserve(8);
}

QueryMetrics::~QueryMetrics() = default;

std::unique_ptr<agents::queryagent::tagrate::Detector> QueryMetrics::newDetector() const {
  return std::make_unique<agents::queryagent::tagrate::Detector>(
      o_.max_sample_slots, 60, o_.max_avg_digest_rate, *second_clock_);
}

// Counts the table entries; the two totals families, which exist for the whole lifetime, are not
// included.
size_t QueryMetrics::Families() const {
  size_t n = dbs_.size() + users_.size() + verbs_.size() + callers_.size() + tagged_.size();
  for (const auto& t : ids_) n += t.size();
  return n;
}

// Charges one event to the families it belongs to. The first part collects them in touched_
// (totals, query id, database, user, caller, verb, tags), creating missing ones; the loop near the
// end then adds the same figures to each. Blacklisted events and events with an unknown action
// leave before anything is counted.
void QueryMetrics::OnEvent(const QueryEvent& e) {
  if (e.IsBlacklisted()) return;
  uint64_t id = e.QueryID();
  int64_t dur = e.Duration();
  bool completed = dur > 0 && !e.IsCursorOp();
  std::string action = e.Action();
  if (action.empty()) return;
  int table = -1;
  for (int i = 0; i < 5; ++i) {
    // The first letter of the action alone decides the table; an action that starts with none of
    // the five letters leaves table at -1 and the event is dropped.
    if (action[0] == kActions[i]) table = i;
  }
  if (table < 0) return;
  // A 'c' event counts as completed even with no duration or as a cursor operation, overriding the
  // test above.
  if (action[0] == 'c') completed = true;
  auto& slot = ids_[table][id];
  // The id is printed as 16 hex digits with leading zeros: action 'q' with id 255 gives
  // host.queries.q.00000000000000ff.
  if (!slot) slot = std::make_unique<Family>(core::Sprintf("host.queries.%c.%016x", kActions[table], id));
  // The pointers serve this one event. OnMinute may erase families afterwards, so the list must be
  // emptied before it is used again.
  touched_.clear();
  touched_.push_back(totals_.get());
  touched_.push_back(slot.get());
  if (e.DigestIsTruncated()) ++truncated_;
  event_tags_.clear();
  const bool tagging = !o_.disable_tagging;

  // Finds or creates the family of a key and marks it for this event. The key goes into the metric
  // name as it is, so callers scrub it first.
  auto join = [&](auto& map, const std::string& key, const char* prefix) {
    auto& f = map[key];
    if (!f) f = std::make_unique<Family>(prefix + key);
    touched_.push_back(f.get());
  };
  if (!o_.disable_db_metrics) {
    std::string name = e.Database();
    // A missing name, or one that scrubs to nothing, is charged to unknown_database, so the
    // per-database families together still cover the event. Users and callers differ: without a
    // name they are skipped.
    if (name.empty()) {
      name = kUnknownDatabase;
    } else if (name != kUnknownDatabase) {
      name = tm::ScrubMetricNameComponent(core::TrimAsciiSpace(name));
      if (name.empty()) name = kUnknownDatabase;
    }
    if (name != kUnknownDatabase) {
      // The tag is taken before DigestNumbers changes the name: it carries the exact database,
      // while the metric family may join several databases that differ in their numbers.
      if (tagging) event_tags_.push_back({id, "db", name});
      if (o_.digest_metrics) name = tm::DigestNumbers(name);
    }
    join(dbs_, name, "host.dbs.");
  }
  if (!o_.disable_user_metrics) {
    if (std::string u = e.User(); !u.empty()) {
      u = tm::ScrubMetricNameComponent(core::TrimAsciiSpace(u));
      if (!u.empty()) {
        // unknown_user gets its metrics but yields no tag, just as unknown_database above.
        if (u != kUnknownUser && tagging) event_tags_.push_back({id, "user", u});
        join(users_, u, "host.users.");
      }
    }
  }
  if (!o_.disable_caller_metrics) {
    if (std::string origin = e.Origin(); !origin.empty()) {
      std::string caller = agents::common::ScrubOriginTag(origin);
      if (!caller.empty()) {
        if (tagging) event_tags_.push_back({id, "origin", caller});
        join(callers_, caller, "host.callers.");
      }
    }
  }
  if (std::string verb = e.Verb(); !verb.empty()) {
    // The keys are scrubbed verbs, so a verb already in that form is found directly and the
    // scrubbing is saved for the others.
    if (auto it = verbs_.find(verb); it != verbs_.end()) {
      touched_.push_back(it->second.get());
    } else if (std::string v = tm::ScrubMetricNameComponent(verb); !v.empty()) {
      join(verbs_, v, "host.verbs.");
    }
  }
  auto tags = e.Tags();
  // A probe still counts with its duration and rows, but its tags, warnings, index and slow flags
  // and error are left out.
  const bool probe = agents::queryagent::filter::HasSampleExplainTag(tags);
  if ((!event_tags_.empty() || !tags.empty()) && !probe && tagging) {
    bool taken = false;
    for (const auto& t : tags) {
      std::string name = tm::ScrubMetricNameComponent(t.Name);
      std::string value = tm::ScrubMetricNameComponent(t.Value);
      if (name.empty() || value.empty()) continue;
      auto& f = tagged_[TagKey{name, value}];
      if (!f) f = std::make_unique<Family>("host.queries.tagged." + name + "." + value);
      // A pair given twice (or twice after scrubbing: "Shop-1" and "shop_1")
      // is one tag of this execution: joining its family again would count
      // the execution, its rows and its duration twice.
      if (std::find(touched_.begin(), touched_.end(), f.get()) != touched_.end()) continue;
      touched_.push_back(f.get());
      // Counted under current_second_, the same time that second_clock_ reports to the detector.
      // It has to come before the next line, which moves name and value away.
      if (detector_) detector_->AddTag(name, value, current_second_);
      event_tags_.push_back({id, std::move(name), std::move(value)});
      taken = true;
    }
    // Added once per event however many pairs it carried, so the tagged totals count executions,
    // not tags.
    if (taken) touched_.push_back(tag_totals_.get());
    if (in_.tags) {
      for (auto& qt : event_tags_) (void)in_.tags->TrySend(std::move(qt));  // full: dropped
    }
  }
  bool insert = false;
  double seconds = agents::queryagent::filter::Seconds(dur);
  if (completed) {
    ++second_completed_;
    // Puts one completed execution of each block of insert_every_ into the quantile streams: with
    // insert_every_ 4 and insert_pick_ 2, the third of four. The block size stems from the
    // previous second, so a sudden burst could yield too many; second_inserted_ caps them.
    if (insert_pos_ == insert_pick_ && second_inserted_ < kMaxQuantileInserts) {
      insert = true;
      ++second_inserted_;
    }
    if (++insert_pos_ == insert_every_) nextInsertBlock();
    hist_->Inc(seconds);
  }
  const uint64_t affected = e.AffectedRows(), examined = e.ExaminedRows(), sent = e.SentRows();
  int64_t lock = completed ? e.LockTime() : 0;
  uint32_t warnings = 0;
  bool slow = false, bad_index = false, no_index = false;
  std::string code;
  if (!probe) {
    warnings = e.Warnings();
    slow = e.SlowQueryFlag();
    bad_index = e.BadIndexFlag();
    no_index = e.NoIndexFlag();
    // The code becomes part of a metric name, hence the scrubbing. An error that scrubs to nothing
    // is not counted in total_errors either.
    if (std::string err = e.Error(); !err.empty()) code = tm::ScrubMetricNameComponent(err);
  }
  for (Family* f : touched_) {
    if (completed) {
      ++f->count;
      // A log may hold durations up to the clock's range; a few of them in one
      // second must not wrap the sum to a negative time.
      f->duration = core::AddSaturating(f->duration, dur);
      f->lock_time += lock;
    }
    f->affected_rows += affected;
    f->examined_rows += examined;
    f->sent_rows += sent;
    if (!probe) {
      f->warnings += warnings;
      f->slow += slow;
      f->no_good_index += bad_index;
      f->no_index += no_index;
      if (!code.empty()) {
        ++f->total_errors;
        // A linear search over the codes this family has met since its last reset; a new code is
        // appended with count 1.
        auto it = std::find_if(f->errors.begin(), f->errors.end(),
                               [&](const ErrorStat& s) { return s.code == code; });
        if (it == f->errors.end()) {
          f->errors.push_back({code, 1});
        } else {
          ++it->count;
        }
      }
    }
    if (insert) f->quantiles.Insert(static_cast<double>(dur));
  }
  ++events_;
}

// Writes the non-zero figures of a family as points and then empties it, so a second call in the
// same second would find nothing to send. with_kind repeats the error points with db_kind in the
// name; it has no effect while db_kind is empty.
void QueryMetrics::addSpecimens(const std::string& prefix, bool with_kind, Family& f,
                                tm::Sample& s) {
  const bool kind = with_kind && !in_.db_kind.empty();
  auto put = [&](const char* suffix, double v) { s.Add(prefix + suffix, v, tm::kCount); };
  // Without a completed execution there is no throughput, time or latency to report, but the
  // counters below may still hold something and are sent on their own.
  if (f.count > 0) {
    put(".tput", double(f.count));
    if (f.lock_time != 0) put(".lock_time_us", double(f.lock_time / 1000));
    // Nanoseconds to whole microseconds by integer division: 1,999 ns is sent as 1. The p99 below
    // is divided as a double and keeps its fraction.
    put(".time_us", double(f.duration / 1000));
    if (double p = f.quantiles.Query(0.99); p != 0) put(".p99_latency_us", p / 1000.0);
  }
  if (f.warnings) put(".warnings.tput", double(f.warnings));
  if (f.affected_rows) put(".affected_rows.tput", double(f.affected_rows));
  if (f.examined_rows) put(".rows_examined.tput", double(f.examined_rows));
  if (f.sent_rows) put(".rows_sent.tput", double(f.sent_rows));
  if (f.request_len) put(".sql_bytes", double(f.request_len));
  if (f.no_index) put(".no_index.tput", double(f.no_index));
  if (f.no_good_index) put(".no_good_index.tput", double(f.no_good_index));
  if (f.slow) put(".slow.tput", double(f.slow));
  if (f.total_errors) {
    put(".errors.tput", double(f.total_errors));
    if (kind) s.Add(prefix + ".errors." + in_.db_kind + ".tput", double(f.total_errors), tm::kCount);
  }
  for (const auto& es : f.errors) {
    s.Add(prefix + ".errors." + es.code + ".tput", es.count, tm::kCount);
    if (kind) s.Add(prefix + ".errors." + in_.db_kind + "." + es.code + ".tput", es.count, tm::kCount);
  }
  f.reset();
}

void QueryMetrics::nextInsertBlock() {
  // A place drawn anew in each block: at a fixed place, a load logging its
  // statements in a cycle (a transaction's BEGIN, UPDATE, COMMIT) whose
  // length shares a factor with insert_every_ gave the streams one statement
  // of the cycle only.
  insert_pos_ = 0;
  // insert_every_ must be at least 1, which OnSecond ensures. At 1 the pick is 0 and each
  // completed execution is a candidate, up to the cap.
  insert_pick_ = insert_every_ > 1 ? insert_rand_() % insert_every_ : 0;
}

// Closes a second: sets the sampling rate for the next one, then moves the gathered figures into a
// sample. The clock and the sampling state are updated before the early return, so they advance in
// idle seconds too. In a dry run a sample comes back even when there is nothing to report, and
// SampleMetrics relies on that to stop.
std::optional<tm::Sample> QueryMetrics::OnSecond(core::WallTime t) {
  current_second_ = unixSeconds(t);
  // Rounds up, so that a second as busy as the last stays within the cap. Were the cap 100, 250
  // completed executions would give (250 + 99) / 100 = 3, hence at most 84 inserts.
  insert_every_ = (second_completed_ + kMaxQuantileInserts - 1) / kMaxQuantileInserts;
  // A second without completed executions gives 0, which the incremented insert_pos_ would not
  // match, so no new block would begin.
  if (insert_every_ == 0) insert_every_ = 1;
  second_completed_ = second_inserted_ = 0;
  nextInsertBlock();
  bool any = false;
  // Each accepted event creates an entry in ids_, so empty id tables mean that no event has come
  // since OnMinute swept them.
  for (const auto& table : ids_) any = any || !table.empty();
  if (!any && !o_.dry_run) return std::nullopt;
  auto s = tm::NewSample(o_.host_id, core::ts::Ts(current_second_));
  for (auto& table : ids_) {
    for (auto& [id, f] : table) addSpecimens(f->prefix, true, *f, s);
  }
  if (totals_->count > 0) addSpecimens(kTotalsPrefix, true, *totals_, s);  // else carried over
  for (auto* table : {&dbs_, &users_, &verbs_, &callers_}) {
    for (auto& [k, f] : *table) addSpecimens(f->prefix, false, *f, s);
  }
  bool write_tags = false;
  if (tag_totals_->count > 0 && !o_.disable_tagging && detector_) {
    bool high = detector_->HighRate();
    bool primed = detector_->Primed();
    std::string base = "agents." + in_.agent_name + ".tags.";
    s.Add(base + "avg_tput", detector_->RealRate(), tm::kGauge);
    s.Add(base + "per_tag_totals", double(tag_totals_->count), tm::kGauge);
    if (high) s.Add(base + "high_rate", 1, tm::kGauge);
    if (primed) s.Add(base + "primed", 1, tm::kGauge);
    // A real alarm drops this second's tag families, since write_tags stays false, and a fresh
    // detector starts unprimed. The call may itself set disable_tagging, so the flag must be read
    // after it.
    if (high && handleHighTagRate()) {
      detector_ = o_.disable_tagging ? nullptr : newDetector();
    } else {
      // Until the detector is primed, tag metrics go out only in seconds with few tagged
      // executions: with a max_avg_digest_rate of 50, 49 are written and 50 are not.
      write_tags = primed || tag_totals_->count < static_cast<uint64_t>(o_.max_avg_digest_rate);
    }
  }
  if (o_.disable_tagging) detector_.reset();  // off is final
  if (write_tags) {
    for (auto& [k, f] : tagged_) addSpecimens(f->prefix, false, *f, s);
    addSpecimens(kTagTotalsPrefix, false, *tag_totals_, s);
  } else {
    bool held = !tagged_.empty();
    if (held) decltype(tagged_)().swap(tagged_);  // a new table: its memory goes too
    // Emptied together with the tag families, so that figures of a dropped second do not turn up
    // in the next one that is written.
    if (held || tag_totals_->count > 0) tag_totals_->reset();
  }
  hist_->AddSpecimens(s);
  hist_->Reset();
  // events_ and truncated_ are sent as running counters and are not reset here, unlike the
  // per-second figures above.
  s.Add(tput_name_, double(events_), tm::kCounter);
  s.Add("host.totals.queries.digest_truncated.tput", double(truncated_), tm::kCounter);
  return s;
}

// Drops the families without a completed execution since the last sample: addSpecimens zeroes
// count at each send, so 0 here means idle. This bounds the tables when ids, users or tags come
// and go; a family that is needed again is created anew by OnEvent.
void QueryMetrics::OnMinute(core::WallTime t) {
  logging::Debugln("minute ticker", t);
  auto sweep = [](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      // erase returns the following element, which is why the loop header has no step of its own.
      it = it->second->count == 0 ? map.erase(it) : std::next(it);
    }
  };
  for (auto& table : ids_) sweep(table);
  sweep(verbs_);
  sweep(tagged_);
  sweep(dbs_);
  sweep(users_);
  sweep(callers_);
}

// Without a blocker a single name cannot be shut out, so tagging is switched off as a whole.
// Callers must look at disable_tagging again after the call.
void QueryMetrics::block(const std::string& name) {
  if (in_.blocker) {
    in_.blocker(name);
    return;
  }
  logging::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
  o_.disable_tagging = true;
}

// Needs in_.events_sink, which both callers test. The start is wall-clock time, not the second of
// the metrics. A failed send is logged and not repeated.
void QueryMetrics::postEvent(const std::string& level, const std::string& message) {
  api_client::Event ev;
  ev.Start = unixSeconds(in_.clock->Now());
  if (auto id = core::uuid::Rand()) ev.UUID = *id;
  ev.Host = o_.host_id;
  ev.Type = "High Distinct Tag Rate";
  ev.Metric = "agents." + in_.agent_name + ".tags.avg_tput";
  ev.Level = level;
  ev.Message = message;
  auto reply = in_.events_sink->Create(ev);
  if (!reply.ok()) {
    logging::Warnf("Failed to send high distinct tag rate event [%s]: %v", message, *reply.error);
  }
}

// Decides what to do when the detector reports a high rate. False means a misfire and changes no
// tagging; true means that names were blocked or tagging was turned off, and the caller discards
// this second's tag families.
bool QueryMetrics::handleHighTagRate() {
  auto n = static_cast<int64_t>(tagged_.size());
  auto limit = static_cast<int64_t>(o_.max_avg_digest_rate * 10);
  if (n < limit) {
    ++misfires_;
    auto now = in_.clock->Steady();
    // Steady time, so a changed wall clock does not disturb the spacing. Between two normal log
    // lines, at least 300 seconds apart, misfires are logged at DEBUG.
    if (!last_misfire_info_ || now - *last_misfire_info_ >= kMisfireInfoEvery) {
      last_misfire_info_ = now;
      logging::Printf("tagrate detector misfire: %d < %d tags; misfire number %d", n, limit, misfires_);
    } else {
      logging::Debugf("tagrate detector misfire: %d < %d tags; misfire number %d", n, limit, misfires_);
    }
    return false;
  }
  std::map<std::string, int64_t> per_name;
  for (const auto& [k, f] : tagged_) ++per_name[k.name];
  // A name is at fault when it has more values than the square root of all pairs: of 900 pairs, a
  // name with 31 values is blocked and one with 30 is not. If no name exceeds the cut, there must
  // be at least 30 names, so the names themselves are too many.
  auto cut = static_cast<int64_t>(std::sqrt(static_cast<double>(n)));
  bool blocked = false;
  for (const auto& [name, values] : per_name) {
    if (values <= cut) continue;
    logging::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", name,
                   values, n, per_name.size());
    block(name);
    blocked = true;
    // When block() had to turn tagging off, this notice would be untrue; the "warn" event at the
    // end is sent instead.
    if (in_.events_sink && !o_.disable_tagging) {
      postEvent("info", core::Sprintf("High distinct tag rate detected for %q. Tag metrics disabled "
                                      "for that particular tag.", name));
    }
  }
  // Names were blocked one by one and tagging goes on. Past this point tagging is off on either
  // path.
  if (blocked && !o_.disable_tagging) return true;
  if (!blocked) {
    logging::Warnf("too many tag names [%d names for %d tags], disabling tag metrics",
                   per_name.size(), n);
    o_.disable_tagging = true;
  }
  if (in_.events_sink) {
    postEvent("warn",
              "High distinct tag rate detected. Tag metrics disabled. Please contact Quorvantide "
              "for support.");
  }
  return true;
}

// Runs a QueryMetrics in a single loop, so events and ticks reach it one at a time and it needs no
// lock. The loop ends when the seconds queue closes, when the events queue closes outside a dry
// run, or at the zero time in a dry run. Figures gathered since the last second tick are then not
// sent.
void SampleMetrics(SampleMetricsInputs in) {
  // Taken out before in is moved into the QueryMetrics below; reading them from in afterwards
  // would find moved-from members.
  auto events = in.events;
  auto metrics = in.metrics;
  auto seconds = in.seconds;
  auto minutes = in.minutes;
  auto checkin = in.checkin;
  core::Clock* clock = in.clock;
  QaOptions* o = in.options;
  QueryMetrics m(std::move(in));
  bool events_open = true, minutes_open = true, stop = false;
  while (!stop) {
    // Built anew each round, so a queue found closed is left out. A closed queue would otherwise
    // be ready at once on each wait and keep the loop spinning.
    core::Select sel;
    if (events_open) {
      sel.Recv(events, [&](std::optional<QueryEventPtr> e) {
        if (e) {
          m.OnEvent(**e);
        } else if (o->dry_run) {
          events_open = false;  // keep serving ticks until the zero time
        } else {
          stop = true;
        }
      });
    }
    if (minutes_open) {
      sel.Recv(minutes, [&](std::optional<core::WallTime> t) {
        if (t) {
          m.OnMinute(*t);
        } else {
          minutes_open = false;
        }
      });
    }
    sel.Recv(seconds, [&](std::optional<core::WallTime> t) {
      if (!t) {
        stop = true;
        return;
      }
      auto s = m.OnSecond(*t);
      // A second without a sample also sets no checkpoint and reports no check-in; both follow a
      // sample that was handed over.
      if (!s) return;
      metrics.Send(std::move(*s));
      agents::dbstatus::SetCheckPoint(*clock);
      if (checkin) checkin->Ok();
      if (o->dry_run && *t == core::WallTime{}) stop = true;
    });
    sel.Wait();
  }
}

}  // namespace agents::dbagent
