// run.cc: qmcli metrics and qmcli samples: the query-metrics loop and the
// activity sampler run for a number of seconds on connections of their own,
// printing what they send.
//
//   qmcli metrics DSN [--optimization cpu|mem|both] [--seconds N]
//                     [--stat-stmts-sleep-time D] [--max-query-slots N] [--tags]
//     each sample as the aggregator's text lines ("HOST NAME VALUE TYPE"),
//     after a line "# sample SECOND POINTS"; with --tags the query tags as
//     "# tag ID KEY VALUE";
//     at the end "# digests queued N".
//   qmcli samples DSN [--seconds N] [--max-sample-length N]
//                     [--max-important-sample-length N] [--track-activity-query-size N]
//     each query sample as one JSON line, each wait gauge as a text line.
//
// Every idle statement is offered for sampling (no filter but "sample all").
#include "run.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <iostream>
#include <mutex>

#include "agents/checkin/checkin.h"
#include "agents/ri-rizar-oreruru/querymetrics/loop.h"
#include "agents/ri-rizar-oreruru/querymetrics/sampler.h"
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"
#include "api-client/event_records.h"
#include "core/aggregator/text.h"
#include "core/duration.h"
#include "core/polytick/polytick.h"
#include "core/record/schema.h"
#include "core/task.h"
#include "log/log.h"
#include "pq/driver.h"

namespace qmcli {

namespace qm = agents::ri_rizar_oreruru::querymetrics;
namespace stmts = agents::ri_rizar_oreruru::statements;

namespace {

std::mutex g_out_mu;  // one writer of standard output at a time

// Uploads nothing: counts what the digest queue would send.
class CountingUploader : public agents::queries::ApiClient {
 public:
  api_client::Reply BulkCreate(const std::vector<api_client::Query>& q) override {
    count += q.size();
    return api_client::Reply{};
  }
  std::atomic<size_t> count{0};
};

class SampleAll : public agents::queryagent::filter::Filter {
 public:
  agents::queryagent::filter::Result Check(core::WallTime, const agents::queryagent::filter::Event&,
                                           agents::queryagent::filter::Result prev) override {
    return prev.With(agents::queryagent::filter::Result::kSample);
  }
};

// The whole string must be a decimal integer that fits 64 bits: "10s", "+5", an empty string and
// an overflowing number are rejected, while "-5" is accepted.
core::Result<int64_t> number(const std::string& flag, const std::string& v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
    return core::Error(flag + ": not a number: " + v);
  }
  return n;
}

// Holds the lock for the whole sample, so its header and points are not mixed with lines from the
// other printing task. Names are sorted to give a stable order. A sample with null Points prints
// its header with a count of 0.
void printSample(const core::telemetry::Sample& s) {
  std::lock_guard lk(g_out_mu);
  std::vector<std::string> names;
  if (s.Points) {
    for (const auto& [name, pt] : *s.Points) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::cout << "# sample " << s.Timestamp.Seconds() << " " << names.size() << "\n";
  std::string line;
  for (const auto& n : names) {
    const auto& pt = s.Points->at(n);
    // The buffer is reused for each point and cleared so that nothing of the previous one is left
    // in it.
    line.clear();
    core::aggregator::EncodeObservation(s.Host, pt.Name, pt.Value, pt.Type, line);
    std::cout << line << "\n";
  }
  std::cout.flush();
}

core::Result<sqlgate::DB> open(const std::string& dsn) {
  pq::RegisterDriver();
  sqlgate::SetConcurrency(1);
  return sqlgate::Open("postgres", dsn);
}

}  // namespace

int Usage() {
  std::cerr << "usage:\n"
               "  qmcli metrics DSN [--optimization cpu|mem|both] [--seconds N]\n"
               "                    [--stat-stmts-sleep-time D] [--max-query-slots N] [--tags]\n"
               "  qmcli samples DSN [--seconds N] [--max-sample-length N]\n"
               "                    [--max-important-sample-length N] [--track-activity-query-size N]\n";
  return 2;
}

int Fail(const core::Error& e) {
  std::cout.flush();
  std::cerr << "error: " << e.text() << "\n";
  return 1;
}

// Runs the loop on a task of its own while this thread sleeps for the wanted time. The loop sends
// into the metrics and tags channels, and two printing tasks empty them. args must not be empty,
// as args[0] is read unchecked.
int Metrics(const std::vector<std::string>& args) {
  std::string dsn = args[0];
  qm::OptimizationType opt = qm::OptimizationType::kCPU;
  int64_t seconds = 10, slots = 20000;
  bool print_tags = false;
  core::Duration sleep = std::chrono::minutes(5);
  for (size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "--tags") {
      print_tags = true;
      // This flag takes no value, so the step of 2 must move on by one only: at i = 1, i drops to
      // 0 and the loop's increment makes it 2.
      --i;
      continue;
    }
    if (i + 1 >= args.size()) return Usage();
    const auto& f = args[i];
    const auto& v = args[i + 1];
    if (f == "--optimization") {
      auto o = qm::ParseOptimization(v);
      if (!o) return Fail(o.error());
      opt = *o;
    } else if (f == "--seconds" || f == "--max-query-slots") {
      auto n = number(f, v);
      if (!n) return Fail(n.error());
      (f == "--seconds" ? seconds : slots) = *n;
    } else if (f == "--stat-stmts-sleep-time") {
      auto d = core::ParseDuration(v);
      if (!d) return Fail(d.error());
      sleep = *d;
    } else {
      return Usage();
    }
  }
  auto db = open(dsn);
  if (!db) return Fail(db.error());
  auto side = open(dsn);  // the snapshot probe's connection
  if (!side) return Fail(side.error());
  agents::ri_rizar_oreruru::snapshot::Clearer clearer;
  (void)clearer.Supported(*db);
  stmts::Catalogue catalogue(/*host_id=*/0);

  // One ticker with a period of one second drives both the digest queue and the metrics loop, each
  // through its own subscription.
  auto ticker = core::polytick::New(std::chrono::seconds(1), core::Duration(0));
  auto uploader = std::make_shared<CountingUploader>();
  auto dq_sub = ticker.Subscribe("DigestQueue");
  // The closure keeps its own copy of dq_sub for the queue to unsubscribe with, and is mutable
  // because the call is made on that copy.
  auto digests = agents::queries::DigestQueue::New(500, static_cast<int>(slots), 0, uploader, dq_sub.C(),
                                                    [dq_sub]() mutable { dq_sub.Unsubscribe(); });
  core::Chan<core::telemetry::Sample> metrics(10);
  auto tags = agents::dbagent::NewQueryTagsChan();
  // The printing tasks start before the loop, so samples are taken out as they arrive instead of
  // filling the channel's 10 places. Receive gives nothing once the channel is closed and empty,
  // which ends the task.
  auto printer = core::StartTask("printSamples", [&] {
    while (auto s = metrics.Receive()) printSample(*s);
  });
  auto tag_printer = core::StartTask("printTags", [&] {
    while (auto t = tags.Receive()) {
      // Tags are received even when they are not printed, so that they do not pile up in the
      // channel.
      if (!print_tags) continue;
      std::lock_guard lk(g_out_mu);
      std::cout << "# tag " << t->Query << " " << t->Key << " " << t->Value << "\n";
    }
  });
  auto sub = ticker.Subscribe("GetQueryMetrics");
  auto st = agents::checkin::Start("GetQueryMetrics");
  // The lambda captures locals by reference and passes the loop pointers to catalogue and clearer,
  // so the task must be joined before this function returns.
  auto loop = core::StartTask("GetQueryMetrics", [&] {
    qm::LoopParams p;
    p.metrics = metrics;
    p.digests = digests;
    p.ticks = sub.C();
    p.db = *db;
    p.optimization = opt;
    p.backoff_sleep = sleep;
    p.max_query_slots = slots;
    p.checkin = st;
    p.catalogue = &catalogue;
    p.clearer = &clearer;
    p.query_tags = tags;
    qm::GetQueryMetrics(std::move(p));
  });
  // Sets the length of the run. With a tick each second, the default of 10 allows about ten ticks;
  // zero or a negative number goes straight on to the shutdown.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  sub.Unsubscribe();  // closes the loop's ticks
  loop.Join();
  st->Exit();
  // The channels are closed only after the loop has been joined, so nothing sends on a closed
  // channel. Closing them lets the printing tasks finish what is queued and end, and without it
  // the joins below would wait forever.
  metrics.Close();
  tags.Close();
  printer.Join();
  tag_printer.Join();
  digests->Close();
  ticker.Stop();
  digests->Wait();
  // Read after Wait, when the queue has finished its uploads. The printing tasks have been joined
  // too, so standard output needs no lock here.
  std::cout << "# digests queued " << uploader->count.load() << "\n";
  return 0;
}

// Same arrangement as Metrics, with the activity sampler as the producer and query samples in a
// channel of their own. Each flag here takes a number.
int Samples(const std::vector<std::string>& args) {
  std::string dsn = args[0];
  int64_t seconds = 10, max_len = 1024, max_important = 1024, track = qm::kDefaultTrackActivityQuerySize;
  for (size_t i = 1; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Usage();
    // The value is parsed before the flag's name is checked, so an unknown flag with a value that
    // is not a number ends with status 1, not with the usage text.
    auto n = number(args[i], args[i + 1]);
    if (!n) return Fail(n.error());
    if (args[i] == "--seconds") {
      seconds = *n;
    } else if (args[i] == "--max-sample-length") {
      max_len = *n;
    } else if (args[i] == "--max-important-sample-length") {
      max_important = *n;
    } else if (args[i] == "--track-activity-query-size") {
      track = *n;
    } else {
      return Usage();
    }
  }
  auto db = open(dsn);
  if (!db) return Fail(db.error());
  stmts::Catalogue catalogue(/*host_id=*/0);
  auto ticker = core::polytick::New(std::chrono::seconds(1), core::Duration(0));
  auto uploader = std::make_shared<CountingUploader>();
  auto dq_sub = ticker.Subscribe("DigestQueue");
  auto digests = agents::queries::DigestQueue::New(500, 20000, 0, uploader, dq_sub.C(),
                                                    [dq_sub]() mutable { dq_sub.Unsubscribe(); });
  core::Chan<core::telemetry::Sample> metrics(10);
  core::Chan<api_client::QuerySample> samples(100);
  // The sampler gets a pointer to this value, so it must live until the sampler's task has been
  // joined.
  agents::common::AtomicUint64 track_size{static_cast<uint64_t>(track)};
  auto printer = core::StartTask("printSamples", [&] {
    while (auto s = metrics.Receive()) printSample(*s);
  });
  auto sample_printer = core::StartTask("printQS", [&] {
    while (auto s = samples.Receive()) {
      // Encoding is done before taking the lock, so the other printer is not held up by it. A
      // sample that cannot be encoded prints an error line in its place, and the task goes on to
      // the next.
      auto json = core::record::Encode(*s);
      std::lock_guard lk(g_out_mu);
      std::cout << (json ? *json : "error: " + json.error().text()) << "\n";
      std::cout.flush();
    }
  });
  auto sub = ticker.Subscribe("GetSamples");
  auto st = agents::checkin::Start("GetSamples");
  auto task = core::StartTask("GetSamples", [&] {
    qm::SamplerParams p;
    p.db = *db;
    p.ticks = sub.C();
    p.metrics = metrics;
    p.samples = samples;
    p.digests = digests;
    // The chain holds SampleAll alone, so the filters turn no event away.
    p.chain = std::make_shared<agents::queryagent::filter::FilterChain>(
        agents::queryagent::filter::NewFilterChain({std::make_shared<SampleAll>()}));
    p.max_sample_length = max_len;
    p.max_important_sample_length = max_important;
    p.track_activity_query_size = &track_size;
    p.checkin = st;
    p.catalogue = &catalogue;
    qm::GetSamples(std::move(p));
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // The order matters as in Metrics: stop the ticks, join the sampler, close its channels, join
  // the printers, and only then close the digest queue, which the sampler may use until it ends.
  sub.Unsubscribe();
  task.Join();
  st->Exit();
  metrics.Close();
  samples.Close();
  printer.Join();
  sample_printer.Join();
  digests->Close();
  ticker.Stop();
  digests->Wait();
  std::cout << "# digests queued " << uploader->count.load() << "\n";
  return 0;
}

}  // namespace qmcli
