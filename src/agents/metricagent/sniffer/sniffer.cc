// sniffer.cc: the sniffer's link, the sample collector and the link closer.
#include "agents/metricagent/sniffer/sniffer.h"

#include <filesystem>

#include "core/format.h"
#include "log/log.h"
#include "recstream/reader.h"

namespace agents::metricagent::sniffer {
namespace {

constexpr std::string_view kLinkCheckin = "connectToSniffer";
constexpr std::string_view kCollectorCheckin = "collectQuerySamples";

checkin::Table& tableOf(checkin::Table* t) { return t ? *t : checkin::Default(); }

// Serves one connection until a read fails; no other path leaves the loop.
void handleSampleConn(core::NetConn& conn, SampleQueue& samples, const CollectOptions& opts,
                      checkin::Table& checkins) {
  auto report = [&](std::string_view status, std::string_view event = {}) {
    checkins.Update(kCollectorCheckin, status, event);
  };
  // One reader per connection: type definitions start afresh on each.
  recstream::Reader reader(conn);
  uint32_t discarded = 0;  // dropped for a full queue since the last hand-off
  for (;;) {
    // A fresh record each time, so nothing carries over from the last sample.
    auto s = std::make_unique<api_client::QuerySample>();
    if (auto st = reader.Read(*s); !st) {
      report(checkin::kError, st.error().text());
      logging::Warnln("error reading sample:", st.error().text());
      return;
    }
    // Asked again for each sample, so a change of the switch takes effect on the next one. The
    // record has already been read by then, which keeps the stream moving; the hook is skipped.
    if (opts.drop_samples && opts.drop_samples()) {
      report(checkin::kOK);
      continue;
    }
    // The hook must run before the hand-off, since the sample belongs to the consumer afterwards.
    if (opts.hook) opts.hook(s.get());
    if (opts.blocking) {
      (void)samples.Send(std::move(s));
      report(checkin::kOK);
      continue;
    }
    // The sniffer must never wait on us: the queue is the only buffer, and
    // what does not fit is dropped and counted.
    if (samples.TrySend(std::move(s))) {
      report(checkin::kOK);
      // Logs only the start and end of a run of drops: after three refused samples there is one
      // warning, and the next queued sample logs the count 3 and resets it. The check-in is still
      // updated for every sample.
      if (discarded != 0) {
        logging::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
    } else {
      report(checkin::kError, "samples queue full");
      if (discarded == 0) logging::Warnln("collectQuerySamples: cannot queue sample");
      ++discarded;
    }
  }
}

}  // namespace

std::string SocketPath(const SnifferConfig& cfg) {
  // With run_dir "/run/q", program "p" and host_id 7 this gives "/run/q/p_7/ipc". The cleaning
  // works on the text alone and resolves no symbolic links.
  std::filesystem::path p = std::filesystem::path(cfg.run_dir) /
                            core::Sprintf("%s_%d", cfg.program, cfg.host_id) / "ipc";
  return p.lexically_normal().string();
}

core::Result<common::ipc::LinkEnds> ConnectToSniffer(const SnifferConfig& cfg,
                                                     std::vector<common::ipc::CommFunc> workers) {
  common::ipc::LinkOptions opts;
  opts.checkins = cfg.checkins;
  return common::ipc::ConnectAgents(SocketPath(cfg), std::string(kLinkCheckin), /*active=*/false,
                                    cfg.starter, std::move(workers), opts);
}

void CollectQuerySamples(core::NetConn& conn, SampleQueue samples, const CollectOptions& opts) {
  checkin::Table& checkins = tableOf(opts.checkins);
  checkins.Update(kCollectorCheckin, checkin::kStarted, {});
  // A destructor reports the exit, so it also happens when an exception unwinds through the
  // collector.
  struct Exit {
    checkin::Table& t;
    ~Exit() { t.Update(kCollectorCheckin, checkin::kExited, {}); }
  } on_exit{checkins};
  handleSampleConn(conn, samples, opts, checkins);
}

// The worker keeps its own copies of the queue handle and options, so it can be called again for
// each new connection. It ignores the latch and ends when reading from the connection fails.
common::ipc::CommFunc CollectorWorker(SampleQueue samples, CollectOptions opts) {
  return [samples, opts](core::NetConn& conn, core::Latch&) {
    CollectQuerySamples(conn, samples, opts);
    return common::ipc::CommFuncReconnect;
  };
}

namespace {

// The request must be set before the wait, which blocks until the link reports that it has ended.
void endLink(const common::ipc::LinkEnds& ends) {
  ends.exit_request->Set();
  ends.exit_completed->Wait();
}

}  // namespace

void CtsCloser::Store(common::ipc::LinkEnds ends) {
  {
    // The lock covers only the check and the store. Ending the link can take long, so that happens
    // after the lock is released.
    std::lock_guard lk(mu_);
    if (!closed_) {
      ends_ = std::make_shared<const common::ipc::LinkEnds>(std::move(ends));
      return;
    }
  }
  endLink(ends);
}

core::Status CtsCloser::Close() {
  std::shared_ptr<const common::ipc::LinkEnds> ends;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock that Store checks, so a racing Store either leaves its link here to
    // be ended below or sees closed_ and ends it itself.
    closed_ = true;
    ends = ends_;
  }
  if (ends) endLink(*ends);
  return core::Ok();
}

}  // namespace agents::metricagent::sniffer
