// link.cc: the link body in both modes, its watcher and the worker wrapper.
//
// One mutex guards the connection slots, the current restart signal, the
// worker list and the wait group's increments that pair with starting
// workers. The passive body waits for a client without the mutex; the active
// body dials while holding it (the dial is bounded by 100 ms).
#include "agents/common/ipc/link.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "core/format.h"
#include "core/select.h"
#include "core/task.h"
#include "core/telemetry/telemetry.h"
#include "core/waitgroup.h"
#include "gritwise/gritwise.h"
#include "log/log.h"
#include "npipe/npipe.h"
#include "recstream/writer.h"

namespace agents::common::ipc {
namespace {

using namespace std::chrono_literals;


class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(std::string socket, std::string checkin_name, bool active, std::vector<CommFunc> workers,
       checkin::Table& checkins, LinkEnds ends, core::Duration retry_pause,
       core::Duration dial_limit, TaskStarter worker_starter, TaskStarter watcher_starter)
      : socket_(std::move(socket)),
        checkin_name_(std::move(checkin_name)),
        active_(active),
        checkins_(checkins),
        ends_(std::move(ends)),
        retry_pause_(retry_pause),
        dial_limit_(dial_limit),
        worker_starter_(std::move(worker_starter)),
        watcher_starter_(std::move(watcher_starter)),
        workers_(std::move(workers)),
        restart_(std::make_shared<core::Latch>()) {}

  void SetListener(std::unique_ptr<npipe::PipeListener> l) { listener_ = std::move(l); }
  void Body();

 private:
  void report(std::string_view status, std::string_view event = {}) {
    if (!checkin_name_.empty()) checkins_.Update(checkin_name_, status, event);
  }
  void passive();
  void active();
  void watcher();
  // Requires: mu_ held.
  void dropFinished();
  // Requires: mu_ held; current_ set and the end signal not raised. A worker
  // that cannot be started fails the connection: it is closed, the workers
  // already started on it are told to return, and the error is returned.
  core::Status startWorkers();
  // Serves the connection just made, or reports why its workers could not
  // start and pauses before the next one.
  void serve();
  void runWorker(size_t index, const CommFunc& fn, std::shared_ptr<core::NetConn> conn,
                 std::shared_ptr<core::Latch> restart);
  void failed(const core::Error& err, std::string_view what);

  const std::string socket_;
  const std::string checkin_name_;
  const bool active_;
  checkin::Table& checkins_;
  LinkEnds ends_;
  const core::Duration retry_pause_;  // accept and dial failures are retried this far apart
  const core::Duration dial_limit_;
  const TaskStarter worker_starter_;
  const TaskStarter watcher_starter_;
  std::unique_ptr<npipe::PipeListener> listener_;  // passive mode only
  std::atomic<bool> ran_{false};

  core::Latch end_;  // the end signal: read without the mutex
  // Set when the body has made its last report: the completion waits for it,
  // so nothing of the link (not even a check-in) runs after it.
  core::Latch body_done_;
  core::WaitGroup wg_;  // running workers and, passive, the pending accept
  uint32_t failures_ = 0;  // the body's alone; never reset
  uint32_t start_failures_ = 0;  // the body's alone: workers not started, in a row

  std::mutex mu_;
  std::vector<CommFunc> workers_;              // guarded by mu_; empty entries are finished
  std::shared_ptr<core::NetConn> current_;     // guarded by mu_
  std::shared_ptr<core::NetConn> previous_;    // guarded by mu_: passive only
  std::shared_ptr<core::Latch> restart_;       // guarded by mu_
};

void Link::Body() {
  // Never twice: after a panic the first run has already ended the link for
  // good, and a restarting starter must not build a second watcher.
  if (ran_.load()) return;
  // The watcher first, before the link counts as run: one that cannot start
  // (no thread to be had) fails this body with nothing begun, and the
  // runner's restart tries again. Counted first, the restart returned at
  // once and left a link that serves no one and never lets the shut-down
  // finish.
  auto self = shared_from_this();
  std::function<void()> watch = [self] { self->watcher(); };
  if (watcher_starter_) watcher_starter_(std::move(watch));
  else core::StartTask("linkWatcher", std::move(watch)).Detach();
  ran_.store(true);
  report(checkin::kStarted);
  struct Exit {
    Link* l;
    ~Exit() {
      l->end_.Set();
      l->report(checkin::kExited);
      l->body_done_.Set();
    }
  } on_exit{this};
  if (active_) active();
  else passive();
}

void Link::dropFinished() {
  std::erase_if(workers_, [](const CommFunc& f) { return !f; });
  if (workers_.empty()) end_.Set();
}

core::Status Link::startWorkers() {
  restart_ = std::make_shared<core::Latch>();
  auto self = shared_from_this();
  for (size_t i = 0; i < workers_.size(); ++i) {
    std::function<void()> body = [self, i, fn = workers_[i], conn = current_, restart = restart_] {
      self->runWorker(i, fn, conn, restart);
    };
    wg_.Add(1);
    try {
      if (worker_starter_) worker_starter_(std::move(body));
      else core::StartTask("linkWorker", std::move(body)).Detach();
    } catch (const std::system_error& e) {
      // The thread limit: escaping, this would end the link for good with
      // its wait group counting a worker that never runs, so that neither a
      // later client nor the shut-down would ever get past it. The
      // connection is given up instead, and the next one tried once threads
      // are free again.
      wg_.Done();
      (void)current_->Close();
      current_.reset();
      restart_->Set();
      return core::ErrnoError("start connection worker", e.code().value());
    }
  }
  return core::Ok();
}

void Link::serve() {
  core::Status started;
  {
    std::lock_guard lk(mu_);
    if (current_ && !end_.IsSet()) started = startWorkers();
  }
  if (started) {
    start_failures_ = 0;
    return;
  }
  report(checkin::kError, started.error().text());
  // Unlike a missing peer it is the host running short: told at once. A
  // shortage that lasts while the peer keeps connecting (every retry pause)
  // is then told as rarely as accept and dial failures, not four times a
  // second; a connection served again ends it.
  if (start_failures_++ == 0 || LogsFailure(start_failures_)) {
    logging::Warnln("error starting connection workers:", started.error().text());
  }
  (void)end_.WaitFor(retry_pause_);
}

// Requires: index stays this worker's place in workers_ until it returns
// (finished entries are only removed once every worker has returned).
void Link::runWorker(size_t index, const CommFunc& fn, std::shared_ptr<core::NetConn> conn,
                     std::shared_ptr<core::Latch> restart) {
  CommFuncExitcode code = fn(*conn, *restart);
  {
    std::lock_guard lk(mu_);
    switch (code) {
      case CommFuncExitcode::kReconnect:
        (void)conn->Close();
        restart->Set();
        break;
      case CommFuncExitcode::kFinished:
        workers_[index] = nullptr;
        if (!active_ && std::none_of(workers_.begin(), workers_.end(),
                                     [](const CommFunc& f) { return static_cast<bool>(f); })) {
          end_.Set();
        }
        break;
      default:
        (void)conn->Close();
        restart->Set();
        end_.Set();
        break;
    }
  }
  wg_.Done();
}

void Link::failed(const core::Error& err, std::string_view what) {
  report(checkin::kError, err.text());
  if (LogsFailure(++failures_)) logging::Warnln(what, err.text());
  // The pause ends early when the link is asked to end.
  (void)end_.WaitFor(retry_pause_);
}

void Link::passive() {
  while (!end_.IsSet()) {
    {
      std::lock_guard lk(mu_);
      if (end_.IsSet()) break;
      previous_ = std::move(current_);
      wg_.Add(1);
    }
    auto c = listener_->Accept();
    std::optional<core::Error> err;
    {
      std::lock_guard lk(mu_);
      wg_.Done();
      if (c) {
        if (end_.IsSet()) (void)(*c)->Close();
        else current_ = std::shared_ptr<core::NetConn>(std::move(*c));
      } else {
        err = c.error();
      }
      // A connection is served until its workers finish or the next client
      // arrives. Its workers are told through their restart signal as well,
      // so that one waiting on something else than the connection returns.
      if (previous_) {
        (void)previous_->Close();
        previous_.reset();
        restart_->Set();
      }
    }
    wg_.Wait();
    {
      std::lock_guard lk(mu_);
      dropFinished();
    }
    if (end_.IsSet()) break;
    if (err) {
      failed(*err, "error accepting connection:");
      continue;
    }
    report(checkin::kOK);
    serve();
  }
}

void Link::active() {
  for (;;) {
    wg_.Wait();
    std::optional<core::Error> err;
    {
      std::lock_guard lk(mu_);
      dropFinished();
      if (current_) {
        (void)current_->Close();
        current_.reset();
      }
      restart_->Set();
      if (!end_.IsSet()) {
        auto c = npipe::DialTimeout(socket_, dial_limit_);
        if (c) current_ = std::shared_ptr<core::NetConn>(std::move(*c));
        else err = c.error();
      }
    }
    if (end_.IsSet()) return;
    if (err) {
      failed(*err, "error dialing connection:");
      continue;
    }
    report(checkin::kOK);
    serve();
  }
}

void Link::watcher() {
  core::Select().Done(*ends_.exit_request, [] {}).Done(end_, [] {}).Wait();
  end_.Set();
  {
    std::lock_guard lk(mu_);
    if (listener_) (void)listener_->Close();  // ends a pending accept
    if (current_) {
      (void)current_->Close();
      current_.reset();
    }
    if (previous_) {
      (void)previous_->Close();
      previous_.reset();
    }
    restart_->Set();
  }
  wg_.Wait();
  body_done_.Wait();
  ends_.exit_completed->Set();
}

}  // namespace

core::Result<std::string> ResolveSocket(const std::string& socket) {
  std::string_view s = socket;
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string scrubbed = core::telemetry::ScrubMetricNameComponent(s);
  if (scrubbed.empty() || scrubbed.find('?') != std::string::npos) {
    return core::Error("invalid socket name");
  }
  return std::string(s);
}

core::Result<LinkEnds> ConnectAgents(const std::string& socket, const std::string& checkin_name,
                                     bool active, TaskStarter starter, std::vector<CommFunc> workers,
                                     LinkOptions opts) {
  LinkEnds ends{std::make_shared<core::Latch>(), std::make_shared<core::Latch>()};
  if (workers.empty()) {
    ends.exit_completed->Set();
    return ends;
  }
  checkin::Table& checkins = opts.checkins ? *opts.checkins : checkin::Default();
  auto path = ResolveSocket(socket);
  if (!path) {
    if (active) return path.error().WrapAs(core::Sprintf("error resolving address: %s %s", socket, path.error().text()));
    return path.error();
  }
  std::unique_ptr<npipe::PipeListener> listener;
  if (!active) {
    std::filesystem::path dir = std::filesystem::path(*path).parent_path();
    std::string d = dir.string();
    if (d.empty() || d == "." || d.ends_with('/')) {
      return core::Error(core::Sprintf("invalid socket path %s", socket));
    }
    if (auto st = npipe::MakeFolders(d); !st) {
      return core::Error(core::Sprintf("error creating run dir: %s", st.error().text()));
    }
    npipe::ListenOptions lo;
    lo.on_refused = [](const core::Error& e) { logging::Warnln(e.text()); };
    lo.on_remade = [p = *path](const core::Status& st) {
      if (st) logging::Println("pipe file was removed, made again:", p);
      else logging::Warnln("pipe file was removed, error making it again:", st.error().text());
    };
    auto l = npipe::PipeListener::Listen(*path, std::move(lo));
    if (!l) return l.error();
    listener = std::move(*l);
  }
  auto link = std::make_shared<Link>(*path, checkin_name, active, std::move(workers), checkins, ends,
                                     opts.retry_pause, opts.dial_limit,
                                     std::move(opts.worker_starter), std::move(opts.watcher_starter));
  if (listener) link->SetListener(std::move(listener));
  std::function<void()> body = [link] { link->Body(); };
  if (starter) {
    starter(std::move(body));
  } else {
    core::StartTask("connectAgents", [body] { (void)gritwise::Run(body, gritwise::LoggedDefaults()); })
        .Detach();
  }
  return ends;
}

CommFunc GetMetricAgentDataSenderFunc(core::Chan<MetricAgentData> server_info) {
  // A record taken from the queue just as the restart signal came is carried
  // over to the next connection instead of being written to a dying one. Only
  // one sender runs at a time: a connection's workers start after every
  // worker of the previous one has returned.
  auto carried = std::make_shared<std::optional<MetricAgentData>>();
  return [server_info, carried](core::NetConn& conn, core::Latch& restart) {
    recstream::Writer w(conn);
    for (;;) {
      if (restart.IsSet()) return CommFuncReconnect;
      std::optional<MetricAgentData> rec = std::exchange(*carried, std::nullopt);
      if (!rec) {
        bool closed = false;
        core::Select()
            .Done(restart, [] {})
            .Recv(server_info,
                  [&](std::optional<MetricAgentData> v) {
                    if (v) rec = std::move(v);
                    else closed = true;
                  })
            .Wait();
        if (closed) return CommFuncStop;
        if (!rec) return CommFuncReconnect;  // the restart signal
        if (restart.IsSet()) {
          *carried = std::move(rec);
          return CommFuncReconnect;
        }
      }
      if (auto st = w.Write(*rec); !st) {
        logging::Warnln("error encoding attr:", st.error().text());
        return CommFuncReconnect;  // the record is lost
      }
    }
  };
}

}  // namespace agents::common::ipc
