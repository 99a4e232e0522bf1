// dial.cc: Dial, the wrapped connection with per-operation deadlines, and the
// open-connection accounting.
#include "xnet/dial.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/format.h"
#include "core/timefmt.h"
#include "core/uptime/uptime.h"
#include "log/log.h"
#include "xnet/base/tcp.h"

namespace xnet {
namespace {

// Opens connections and, for a read/write timeout of 2 ns or more, puts a ToConn around them that
// holds their log prefix and lazily renewed deadlines. WrapConn numbers the connection and raises
// the open count; the matching decrease happens in ToConn, at its first timeout or its first
// Close, whichever comes first. Both go through the closed_ flag, so reading, writing and closing
// tasks can meet there without counting a connection twice. The sequence, open count and uptime
// source are process-wide atomics.
std::atomic<uint32_t> g_conn_seq{0};
std::atomic<uint32_t> g_open{0};
std::atomic<UptimeSource> g_uptime{nullptr};

// Only the pointer itself is shared here, with no other data published through it, so a relaxed
// load is enough.
uint32_t uptimeNow() {
  UptimeSource src = g_uptime.load(std::memory_order_relaxed);
  return src != nullptr ? src() : core::uptime::GetUptimeSeconds();
}

}  // namespace

// The function-local static is built on first use and lives until the process ends, so a dialer
// may keep its address and see later changes.
std::atomic<int64_t>& TransportRWTimeout() {
  static std::atomic<int64_t> v{0};
  return v;
}

void SetUptimeSourceForTest(UptimeSource src) { g_uptime.store(src); }

uint32_t OpenConnections() { return g_open.load(); }

std::string HeadStamp(std::chrono::system_clock::time_point t) {
  core::CivilTime c = core::LocalCivil(t);
  // Four year digits and five two-digit fields fill the 14 bytes exactly, with no room for a
  // terminator; hence the explicit length when the string is built.
  char buf[14];
  core::PutDigits4(buf, c.year);
  core::PutDigits2(buf + 4, c.month);
  core::PutDigits2(buf + 6, c.day);
  core::PutDigits2(buf + 8, c.hour);
  core::PutDigits2(buf + 10, c.minute);
  core::PutDigits2(buf + 12, c.second);
  std::string out(buf, sizeof buf);
  // Nanoseconds are cut down, not rounded: 57 ms gives 5 and prints ".05", 500 ms gives 50 and
  // prints ".5", and 9 ms gives 0 and prints nothing.
  int hundredths = static_cast<int>(c.nanos / 10'000'000);
  if (hundredths != 0) {
    out.push_back('.');
    out.push_back(static_cast<char>('0' + hundredths / 10));
    if (hundredths % 10 != 0) out.push_back(static_cast<char>('0' + hundredths % 10));
  }
  return out;
}

core::Result<ConnPtr> Dial(const core::Context* ctx, std::string_view network,
                           std::string_view address, core::Duration dial_timeout,
                           core::Duration rw_timeout) {
  base::DialOptions opts;
  opts.timeout = dial_timeout;
  // Multiplying before dividing keeps the integer arithmetic exact to the nanosecond: 60 s gives
  // 45 s.
  opts.keep_alive = core::Duration(dial_timeout.count() * 3 / 4);
  opts.ctx = ctx;
  auto tcp = base::DialTCP(network, address, opts);
  if (!tcp) {
    logging::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                    core::FormatDuration(dial_timeout), core::FormatDuration(rw_timeout),
                    tcp.error().text());
    return tcp.error();
  }
  if (rw_timeout < core::Duration(2)) return ConnPtr(std::move(*tcp));
  return WrapConn(ConnPtr(std::move(*tcp)), address, rw_timeout);
}

ConnPtr WrapConn(ConnPtr conn, std::string_view address, core::Duration rw_timeout,
                 UptimeSource uptime) {
  // fetch_add returns the value before the addition, so the first connection is number 1. The
  // sequence is not lowered on close, unlike the open count.
  uint32_t seq = g_conn_seq.fetch_add(1) + 1;
  uint32_t open = g_open.fetch_add(1) + 1;
  std::string head = core::Sprintf("{conn:%d (%s) addr:%s tout:%s}", seq,
                                   HeadStamp(std::chrono::system_clock::now()), address,
                                   core::FormatDuration(rw_timeout));
  logging::Debugln(head, "dial;", open, "open");
  if (auto* tcp = dynamic_cast<base::TcpConn*>(conn.get())) {
    // Whole seconds are cut down and then clamped: 80 s stays 80, while 500 ms becomes 0 and is
    // raised to 1.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(rw_timeout).count();
    // Failing to set the linger time leaves the platform's default close,
    // which is no reason to give up a working connection.
    (void)tcp->SetLinger(static_cast<int>(std::clamp<int64_t>(secs, 1, 1 << 30)));
  }
  return std::make_unique<ToConn>(std::move(conn), std::move(head), rw_timeout, uptime);
}

ToConn::ToConn(ConnPtr conn, std::string head, core::Duration rw_timeout, UptimeSource uptime)
    : conn_(std::move(conn)), head_(std::move(head)), uptime_(uptime), rw_timeout_(rw_timeout) {}

uint32_t ToConn::uptimeNow() const { return uptime_ != nullptr ? uptime_() : xnet::uptimeNow(); }

ToConn::~ToConn() { (void)Close(); }

// The inner deadline is touched only when the uptime second differs from the recorded one; other
// reads in that second share the deadline already set. An error goes back to the caller unchanged,
// even when handleError has just closed the connection.
core::Result<size_t> ToConn::Read(char* p, size_t n) {
  uint32_t up = uptimeNow();
  if (up != uptime_on_rd_deadline_) {
    uptime_on_rd_deadline_ = up;
    conn_->SetReadDeadline(std::chrono::steady_clock::now() + rw_timeout_);
  }
  auto r = conn_->Read(p, n);
  if (!r) handleError(r.error(), "read");
  return r;
}

core::Status ToConn::Write(const char* p, size_t n) {
  uint32_t up = uptimeNow();
  if (up != uptime_on_wr_deadline_) {
    uptime_on_wr_deadline_ = up;
    conn_->SetWriteDeadline(std::chrono::steady_clock::now() + rw_timeout_);
  }
  auto r = conn_->Write(p, n);
  if (!r) handleError(r.error(), "write");
  return r;
}

void ToConn::handleError(const core::Error& err, std::string_view word) {
  if (!err.Is(core::ErrTimeout())) return;
  // The exchange lets one caller through. If a read and a write time out together, the first
  // closes and lowers the count, and the second only logs its timeout.
  if (closed_.exchange(1) == 0) {
    uint32_t open = g_open.fetch_sub(1) - 1;
    logging::Println(head_, word, "timeout, closing;", open, "open");
    (void)conn_->Close();
  } else {
    logging::Println(head_, word, "timeout");
  }
}

// The flag guards the accounting and the log line, not the inner Close, which runs on each call
// and supplies the returned status. The destructor comes through here too.
core::Status ToConn::Close() {
  if (closed_.exchange(1) == 0) {
    uint32_t open = g_open.fetch_sub(1) - 1;
    logging::Debugln(head_, "close;", open, "open");
  }
  return conn_->Close();
}

core::Result<ConnPtr> TimeoutCapableDialer::DialContext(const core::Context& ctx,
                                                        std::string_view network,
                                                        std::string_view address) {
  // A background context is passed as null, which Dial takes as no cancellation.
  return xnet::Dial(ctx.IsBackground() ? nullptr : &ctx, network, address, dial_timeout_,
                    core::Duration(rw_timeout_->load(std::memory_order_relaxed)));
}

}  // namespace xnet
