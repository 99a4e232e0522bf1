// cancel.cc: cancelling a running operation when its context ends: a watcher
// task sends a CancelRequest for the connection's backend over a second
// connection, and the operation's own response is read to its end as usual.
#include <condition_variable>
#include <mutex>

#include "core/select.h"
#include "core/task.h"
#include "pq/connect.h"
#include "pq/error.h"
#include "pq/stmt.h"
#include "pq/tls.h"

namespace pq {
namespace {

// What the watcher needs, copied: the connection may be gone by the time an
// idle watcher notices it was stopped.
struct CancelTarget {
  std::shared_ptr<Dialer> dialer;
  Values opts;
  int32_t process_id;
  int32_t secret_key;
};

core::Status sendCancel(const CancelTarget& t, const core::Context& ctx) {
  auto c = DialConn(ctx, t.dialer, t.opts);
  if (!c) return c.error();
  NetConnPtr stream = std::move(*c);
  // The limit covers the SSL request and the handshake too: a server that
  // takes the connection but never answers must not hold the cancelled
  // operation, which waits for this request to be over.
  if (auto d = ctx.Deadline()) stream->SetDeadline(d);
  auto it = t.opts.find("sslmode");
  if (it == t.opts.end() || it->second != "disable") {
    if (auto st = CheckSSLMode(t.opts); !st) return st;
    auto tls = NegotiateTLS(std::move(stream), t.opts);
    if (!tls) return tls.error();
    stream = std::move(*tls);
  }
  // An untyped packet: length 16, the cancel code, the backend's key.
  std::string packet;
  WriteBuf w(&packet);
  w.Start(0);
  w.Int32(80877102);
  w.Int32(t.process_id);
  w.Int32(t.secret_key);
  std::string_view bytes = w.Wrap().substr(1);
  if (auto st = stream->Write(bytes.data(), bytes.size()); !st) {
    (void)stream->Close();
    return st;
  }
  // The server closes the connection once it has the request.
  char buf[64];
  core::Status out;
  for (;;) {
    auto n = stream->Read(buf, sizeof buf);
    if (!n) {
      if (!n.error().Is(core::ErrEOF())) out = n.error();
      break;
    }
  }
  (void)stream->Close();
  return out;
}

struct Watch {
  enum State { kWatching, kCancelling, kCancelled, kStopped };
  std::mutex mu;
  std::condition_variable cv;
  State state = kWatching;
  core::Latch stop;
};

}  // namespace

core::Status Cancel(Conn& cn, const core::Context& ctx) {
  return sendCancel(CancelTarget{cn.dialer, cn.opts, cn.ProcessID(), cn.SecretKey()}, ctx);
}

std::function<void()> WatchCancel(Conn& cn, const core::Context& ctx) {
  // A context that can never end needs no watcher.
  if (ctx.IsBackground()) return nullptr;
  auto w = std::make_shared<Watch>();
  CancelTarget target{cn.dialer, cn.opts, cn.ProcessID(), cn.SecretKey()};
  core::StartTask("pq-cancel", [w, target = std::move(target), ctx] {
    core::Select().Done(ctx.Done(), [] {}).Done(w->stop, [] {}).Wait();
    {
      std::lock_guard lk(w->mu);
      if (w->state != Watch::kWatching) return;
      w->state = Watch::kCancelling;
    }
    // A fresh limit: the operation's own context has already ended.
    auto [cctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
    (void)sendCancel(target, cctx);
    cancel();
    std::lock_guard lk(w->mu);
    w->state = Watch::kCancelled;
    w->cv.notify_all();
  }).Detach();
  return [w] {
    std::unique_lock lk(w->mu);
    if (w->state == Watch::kWatching) {
      w->state = Watch::kStopped;
      w->stop.Set();
      return;
    }
    // A cancel request is on its way: the operation returns once it is over.
    w->cv.wait(lk, [&] { return w->state == Watch::kCancelled; });
  };
}

}  // namespace pq
