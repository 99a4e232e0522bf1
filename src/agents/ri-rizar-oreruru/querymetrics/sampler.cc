// sampler.cc: the activity sampler: rows, text rules, samples, tags and
// wait metrics.
#include "agents/ri-rizar-oreruru/querymetrics/sampler.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "agents/common/errlogger.h"
#include "agents/common/paths.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/types.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/digest/pgsql/sensitive.h"
#include "core/format.h"
#include "core/ident/ident.h"
#include "core/saturating.h"
#include "log/log.h"
#include "sql/null.h"

namespace agents::ri_rizar_oreruru::querymetrics {

namespace filter = agents::queryagent::filter;

// ---- The event ---------------------------------------------------------------------

void SamplingEvent::compute() const {
  if (computed_) return;
  computed_ = true;
  std::string buf = text;  // the digester writes into its input
  auto d = core::digest::pgsql::TweakedDigest(buf, core::digest::Flag::digestAllNulls, 0);
  digest_ = std::string(d.digest);
  // Nothing left to digest is no statement: a text the server cut within its
  // leading comment (track_activity_query_size below the comment's length)
  // has only that comment, and the id of the empty digest would gather every
  // such statement under one made-up query. It has no id.
  qv_id_ = digest_.empty() ? 0 : core::ident::IDFromString(digest_);
  tags_ = std::move(d.tags);
  sensitive_ = core::digest::pgsql::QueryTextMayContainSensitiveData(d.verb, digest_, text);
}

uint64_t SamplingEvent::QueryID() const {
  compute();
  return qv_id_;
}
std::vector<filter::Tag> SamplingEvent::Tags() const {
  compute();
  return tags_;
}
const std::string& SamplingEvent::Digest() const {
  compute();
  return digest_;
}
bool SamplingEvent::Sensitive() const {
  compute();
  return sensitive_;
}
core::WallTime SamplingEvent::Timestamp() const {
  return core::WallTime(std::chrono::seconds(WholeSeconds(timestamp)));
}

int64_t WholeSeconds(double unix_seconds) {
  // The event's time is a WallTime in nanoseconds, which ends in the year
  // 2262, while the server's timestamps go on to the year 294276: a later
  // (or infinite) time is held at the last second a WallTime can show rather
  // than wrapped into the past.
  static constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(core::WallTime::max().time_since_epoch()).count();
  static constexpr int64_t kMinSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(core::WallTime::min().time_since_epoch()).count();
  return std::clamp(core::TruncSaturating(std::floor(unix_seconds)), kMinSeconds, kMaxSeconds);
}

int64_t WaitTimeUs(double query_age) {
  int64_t us = std::isfinite(query_age) ? core::TruncSaturating(query_age) : 0;
  // The age is read from the server's clock at both ends, so one set back
  // while the statement waits makes it negative, by as much as the step: the
  // wait took no time we can measure, and added as it is an hour's step would
  // take an hour off the wait time of every other session of the statement.
  return std::clamp<int64_t>(us, 0, kMaxWaitTimeUs);
}

const core::Error& ErrBackgroundRow() {
  static const core::Error e = core::Error::Sentinel("row of a background process without a database");
  return e;
}

core::Result<SamplingEvent> ReadSample(sqlgate::Rows& rows, size_t columns) {
  SamplingEvent e;
  sql::NullString database, user, client_addr, wait_type, wait_event, backend;
  sql::NullInt64 pid, client_port;
  sql::NullFloat64 age;
  double duration = 0;
  core::Status st = core::Ok();
  switch (columns) {
    case 6:
      st = rows.Scan(&database, &user, &e.timestamp, &duration, &e.text, &e.state);
      break;
    case 7:
      st = rows.Scan(&database, &user, &e.timestamp, &duration, &e.text, &e.state, &e.application_name);
      break;
    case 10:
      st = rows.Scan(&database, &user, &e.timestamp, &duration, &e.text, &e.state, &e.application_name,
                     &pid, &client_addr, &client_port);
      break;
    default:
      if (columns < 14) return core::Error(core::Sprintf("unsupported number of columns: %d", columns));
      // More than 14 columns: the scan itself refuses the count.
      st = rows.Scan(&database, &user, &e.timestamp, &duration, &e.text, &e.state, &e.application_name,
                     &pid, &client_addr, &client_port, &age, &wait_type, &wait_event, &backend);
  }
  if (!st.ok()) return st.error();
  if (!database.Valid) {
    if (backend.Valid && backend.String != "client backend") return ErrBackgroundRow();
    return core::Error("datname is null");
  }
  e.database = std::move(database.String);
  e.user = user.Valid ? user.String : "";
  if (!std::isfinite(duration)) duration = 0;
  // Both ends are read from the server's clock, so a step of it back while the
  // statement ran (a time sync) puts state_change before query_start: the
  // statement took no time we can measure, not a negative latency for the
  // sample and the filters.
  e.duration = std::max<int64_t>(core::TruncSaturating(duration), 0);  // toward zero, held at the top
  if (client_addr.Valid && client_port.Valid && client_port.Int64 >= 1 && client_port.Int64 <= 65534) {
    e.origin = agents::common::JoinOrigin(client_addr.String, std::to_string(client_port.Int64));
  }
  if (age.Valid) e.query_age = age.Float64;
  if (wait_type.Valid) e.wait_event_type = wait_type.String;
  if (wait_event.Valid) e.wait_event = wait_event.String;
  if (backend.Valid) e.backend_type = backend.String;
  return e;
}

SampleText ChooseSampleText(const SamplingEvent& e, bool important, int64_t max_len,
                            int64_t max_important_len, int64_t track_size) {
  SampleText out;
  auto len = static_cast<int64_t>(e.text.size());
  bool cut_normal = !important && len > max_len;
  bool cut_important = important && len > max_important_len;
  uint64_t id = e.QueryID();
  if (e.text.find("$1") != std::string::npos) {
    logging::Debugf("Sample text for query %016x/%s contains a placeholder.", id, "query");
    out.empty_reason = "offhost-prepared-statement";
    return out;
  }
  if (e.Sensitive()) {
    out.empty_reason = "sensitive-data";
    out.truncated = cut_normal || cut_important;
    return out;
  }
  if (cut_normal) {
    logging::Debugf("Sample text for query %016x/%s is too long, truncating sample.", id, "query");
    out.text = e.text.substr(0, static_cast<size_t>(std::max<int64_t>(max_len, 0)));
    out.truncated = true;
    return out;
  }
  if (cut_important) {
    logging::Debugf("Sample text for important query %016x/%s is too long, truncating sample.", id, "query");
    out.text = e.text.substr(0, static_cast<size_t>(std::max<int64_t>(max_important_len, 0)));
    out.truncated = true;
    return out;
  }
  out.text = e.text;
  // The server cut what it shows at track_activity_query_size - 1 bytes, but
  // only between characters: in a multibyte encoding it stops up to three
  // bytes short rather than split one. A text with bytes above 0x7f that ends
  // within those bytes may be such a cut; taken as whole, its cut-off
  // statement would be explained and shown as complete.
  const auto multibyte = [&] {
    return std::any_of(e.text.begin(), e.text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  };
  out.truncated = len >= track_size - 1 || (len >= track_size - 4 && multibyte());
  if (out.truncated) {
    logging::Debugf("Sample text for query %016x/%s was truncated by PG.", id, "query");
  } else {
    logging::Debugf("capturing sample for %016x/%s", id, "query");
  }
  return out;
}

void AddWait(std::map<std::string, int64_t>& waits, uint64_t id, const std::string& event,
             const char* suffix, int64_t amount) {
  // Negative ages are added unchanged, so sums of outside figures can reach
  // the ends of the type: held there rather than overflowed.
  auto& sum = waits[core::Sprintf("host.queries.q.%016x.waits.%016x.%s", id, core::ident::IDFromString(event), suffix)];
  sum = core::AddSaturating(sum, amount);
}

// ---- The task ----------------------------------------------------------------------

namespace {

class Sampler {
 public:
  Sampler(SamplerParams& p, std::string sql) : p_(p), sql_(std::move(sql)) {}
  void Cycle(core::WallTime tick);

 private:
  void sendTags(const SamplingEvent& e, uint64_t id);
  void sample(core::WallTime tick, const SamplingEvent& e);

  SamplerParams& p_;
  std::string sql_;
  // A read that fails every tick for as long as it lasts (the server away,
  // a helper function gone, a right revoked): warned about once, and again
  // once a read went through.
  common::CurrentError query_errs_ =
      common::ErrLogger("GetSamples PS query failed:", core::Duration(0), /*sticky=*/false);
};

void Sampler::sendTags(const SamplingEvent& e, uint64_t id) {
  auto& ch = *p_.query_tags;
  using core::telemetry::ScrubMetricNameComponent;
  for (const auto& t : e.Tags()) {
    auto name = ScrubMetricNameComponent(t.Name);
    if (name.empty()) continue;
    ch.Send(dbagent::QueryTag{id, name, ScrubMetricNameComponent(t.Value)});
  }
  if (!e.user.empty()) ch.Send(dbagent::QueryTag{id, "user", ScrubMetricNameComponent(e.user)});
  if (!e.database.empty()) ch.Send(dbagent::QueryTag{id, "db", ScrubMetricNameComponent(e.database)});
  if (!e.origin.empty()) {
    auto o = agents::common::ScrubOriginTag(e.origin);
    if (!o.empty()) ch.Send(dbagent::QueryTag{id, "origin", o});
  }
}

void Sampler::sample(core::WallTime tick, const SamplingEvent& e) {
  auto r = p_.chain ? p_.chain->Check(tick, e) : filter::Result();
  if (!r.Sample() || r.Drop() || e.text.empty()) return;
  uint64_t id = e.QueryID();
  if (id == 0) return;
  if (p_.query_tags) sendTags(e, id);
  int64_t track = p_.track_activity_query_size ? static_cast<int64_t>(p_.track_activity_query_size->Get())
                                               : kDefaultTrackActivityQuerySize;
  auto text = ChooseSampleText(e, r.Important(), p_.max_sample_length, p_.max_important_sample_length, track);
  api_client::QuerySample s;
  s.Query = id;
  s.Database = e.database;
  s.User = e.user;
  s.Origin = e.origin;
  s.ApplicationName = e.application_name;
  s.Host = p_.host_id;
  s.Ts = static_cast<uint32_t>(WholeSeconds(e.timestamp));
  s.Latency = static_cast<double>(e.duration) / 1e9;
  s.Text = std::move(text.text);
  s.Truncated = text.truncated;
  s.TextEmptyReason = std::move(text.empty_reason);
  if (!p_.samples.TrySend(std::move(s))) {
    logging::Debugf("unable to send sample for %016x/%s", id, "query");
    return;  // the digest goes with the sample, or not at all
  }
  if (p_.digests && !e.Digest().empty()) {
    api_client::Query q;
    q.Id = id;
    q.Digest = e.Digest();
    (void)p_.digests->QueueQueryDigest(std::move(q));
  }
}

void Sampler::Cycle(core::WallTime tick) {
  if (p_.disable_sampling && !(p_.sampling_runtime_enabled && p_.sampling_runtime_enabled())) return;
  auto rows = p_.db.Query(sql_);
  if (!rows) {
    query_errs_.Update(rows.error());
    p_.checkin->Error("");
    return;
  }
  query_errs_.Update(std::nullopt);
  auto cols = rows->Columns();
  if (!cols) {
    logging::Warnln("GetSamples fetch columns failed:", cols.error().text());
    (void)rows->Close();
    p_.checkin->Error("");
    return;
  }
  std::map<std::string, int64_t> waits;
  bool ok = true;
  // Rows first, samples after: the tag and sample sends must not hold the
  // handle's slot.
  std::vector<SamplingEvent> idle;
  while (rows->Next()) {
    auto e = ReadSample(*rows, cols->size());
    if (!e) {
      if (e.error().Is(ErrBackgroundRow())) continue;
      if (ok) logging::Warnln("GetSamples PS scan failed:", e.error().text());
      ok = false;
      continue;
    }
    if (e->state == "active") {
      if (e->backend_type && *e->backend_type != "client backend") continue;
      if (e->wait_event && e->wait_event_type && e->QueryID() != 0) {
        uint64_t id = e->QueryID();
        AddWait(waits, id, *e->wait_event, "count", 1);
        if (e->query_age) {
          AddWait(waits, id, *e->wait_event, "time_us", WaitTimeUs(*e->query_age));
        }
      }
    } else if (e->state.rfind("idle", 0) == 0) {
      idle.push_back(std::move(*e));
    }
  }
  auto close_st = rows->Close();
  if (ok) {
    auto err = rows->Err();
    if (!err.ok()) {
      logging::Warnln("GetSamples fetch error:", err.error().text());
      ok = false;
    } else if (!close_st.ok()) {
      logging::Warnln("GetSamples fetch error:", close_st.error().text());
      ok = false;
    }
  }
  for (const auto& e : idle) sample(tick, e);
  if (ok && !waits.empty()) {
    auto s = core::telemetry::NewSample(p_.host_id, core::ts::Now(*p_.clock));
    for (const auto& [name, v] : waits) s.Add(name, static_cast<double>(v), core::telemetry::kGauge);
    p_.metrics.Send(std::move(s));
  }
  p_.checkin->CondOk(ok);
}

}  // namespace

void GetSamples(SamplerParams p) {
  if (p.clock == nullptr) p.clock = &core::RealClock();
  for (;;) {
    auto sql = p.catalogue->ServerQuery(p.db, statements::StatementType::kActivity);
    if (!sql) {
      p.checkin->Error("");
      logging::Warnln("GetSamples unable to build samples query:", sql.error().text());
      if (sql.error().Is(statements::ErrDatabaseVersionNotSupported())) return;
      // A passing failure (the server was away): try again a minute later.
      auto deadline = std::chrono::steady_clock::now() + p.setup_retry;
      for (;;) {
        core::WallTime t;
        auto r = p.ticks.ReceiveUntil(deadline, &t);
        if (r == core::RecvStatus::kClosed) return;
        if (r == core::RecvStatus::kTimeout) break;
      }
      continue;
    }
    Sampler s(p, statements::QueryPrefix() + *sql);
    while (auto tick = p.ticks.Receive()) s.Cycle(*tick);
    return;
  }
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
