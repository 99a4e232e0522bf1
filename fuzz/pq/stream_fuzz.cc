// stream_fuzz.cc: arbitrary server byte streams through the PostgreSQL client:
// start-up and authentication, the message reader, query execution in both
// protocols, the row decoder and copy-in. Operations may fail; none may crash,
// read outside a message, throw past its boundary or wait for more input.
//
// The server side is an in-memory stream, not the scripted backend of the
// tests (sockets and a thread): every run is single-threaded and repeatable.
//
// Input: [flags] [read-size seed] [operation count] [operations...] [server bytes...]
//   flags bit 0: open through start-up (else the connection starts ready);
//         bit 1: unread server bytes count as already arrived (copy-in then
//                reads responses between its flushes);
//         bit 2: binary_parameters=yes; bit 3: disable_prepared_binary_result=yes.
//   operation: low 3 bits the kind (see run()), high 5 bits a small count.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "pq/conn.h"
#include "pq/connect.h"
#include "pq/settings.h"
#include "pq/value.h"

namespace {

// The server's bytes, handed out in reads of varying size so that message
// headers and bodies split at every position; writes are dropped.
class MemConn : public core::NetConn {
 public:
  MemConn(std::string_view in, uint8_t seed, bool report_buffered)
      : in_(in), seed_(seed), lcg_(seed), report_buffered_(report_buffered) {}

  core::Result<size_t> Read(char* p, size_t n) override {
    if (closed_) return core::Error("read on closed stream");
    if (in_.empty()) return core::ErrEOF();
    size_t take = std::min(n, in_.size());
    if (seed_ != 0) {
      lcg_ = lcg_ * 1103515245u + 12345u;
      take = std::min<size_t>(take, 1 + (lcg_ >> 8) % (size_t{seed_} * 40));
    }
    std::copy_n(in_.data(), take, p);
    in_.remove_prefix(take);
    return take;
  }
  core::Status Write(const char*, size_t) override {
    if (closed_) return core::Error("write on closed stream");
    return core::Ok();
  }
  core::Status Close() override {
    closed_ = true;
    return core::Ok();
  }
  void SetReadDeadline(std::optional<core::SteadyTime>) override {}
  void SetWriteDeadline(std::optional<core::SteadyTime>) override {}
  bool HasBuffered() const override { return report_buffered_ && !in_.empty(); }

 private:
  std::string_view in_;
  uint8_t seed_;
  uint32_t lcg_;
  bool report_buffered_;
  bool closed_ = false;
};

// Hands out the one prepared stream (start-up dials exactly once).
class MemDialer : public pq::Dialer {
 public:
  explicit MemDialer(std::unique_ptr<MemConn> c) : c_(std::move(c)) {}
  core::Result<pq::NetConnPtr> DialContext(const core::Context&, std::string_view,
                                           std::string_view) override {
    if (!c_) return core::Error("dialled twice");
    return pq::NetConnPtr(std::move(c_));
  }

 private:
  std::unique_ptr<MemConn> c_;
};

const pq::Values& baseSettings() {
  static const pq::Values opts = [] {
    // No environment: nothing of the machine running the fuzzer leaks in.
    auto c = pq::NewConnectorWithEnv(
        "host=127.0.0.1 port=5432 user=fuzz password=pw dbname=fuzz sslmode=disable", {});
    return c.value().opts;
  }();
  return opts;
}

// Every value kind, with text that needs COPY escapes.
std::array<sql::Value, 7> arguments() {
  return {sql::Value(int64_t{-42}), sql::Value(std::string("a\tb\\c\nd\re")),
          sql::Value(sql::Bytes{0, 1, 0x5c, 0xff}), sql::Value(sql::Time::Unix(1700000000, 5)),
          sql::Value(sql::Null{}), sql::Value(2.5), sql::Value(true)};
}

void touch(const sql::Value& v) {
  if (const auto* t = std::get_if<sql::Time>(&v)) (void)pq::FormatTimestamp(*t);
}

// Reads every result set to its end, asking the column questions on the way.
void drain(sql::DriverRows& rows) {
  std::vector<sql::Value> slots;
  for (int set = 0; set < 16; ++set) {
    auto cols = rows.Columns();
    for (size_t i = 0; i < cols.size(); ++i) {
      (void)rows.ColumnTypeDatabaseTypeName(i);
      (void)rows.ColumnTypeLength(i);
      (void)rows.ColumnTypePrecisionScale(i);
      (void)rows.ColumnTypeScanType(i);
    }
    slots.assign(cols.size(), sql::Value());
    for (;;) {
      auto more = rows.Next(slots);
      if (!more || !*more) break;
      for (const auto& v : slots) touch(v);
    }
    auto next = rows.NextResultSet();
    if (!next || !*next) break;
  }
  (void)rows.Close();
}

void run(pq::Conn& cn, uint8_t op) {
  const auto ctx = core::Context::Background();
  const auto args = arguments();
  const size_t k = (op >> 3) % (args.size() + 1);
  const std::span<const sql::Value> some(args.data(), k);
  switch (op & 7) {
    case 0:
      if (auto rows = cn.Query(ctx, "SELECT 1", {})) drain(**rows);
      break;
    case 1:
      if (auto rows = cn.Query(ctx, "SELECT $1", some)) drain(**rows);
      break;
    case 2:
      (void)cn.Exec(ctx, "SET x = 1", {});
      break;
    case 3:
      (void)cn.Exec(ctx, "UPDATE t SET a = $1", some);
      break;
    case 4: {
      auto st = cn.Prepare("SELECT $1");
      if (!st) break;
      int want = (*st)->NumInput();
      std::span<const sql::Value> a = want >= 0 && static_cast<size_t>(want) <= args.size()
                                          ? std::span<const sql::Value>(args.data(), static_cast<size_t>(want))
                                          : some;
      if (auto rows = (*st)->Query(a)) drain(**rows);
      (void)(*st)->Exec(a);
      (void)(*st)->Close();
      break;
    }
    case 5: {
      sql::TxOptions o{static_cast<sql::IsolationLevel>(k), (op & 0x40) != 0};
      auto tx = cn.BeginTx(ctx, o);
      if (!tx) break;
      (void)((op & 0x80) ? (*tx)->Commit() : (*tx)->Rollback());
      break;
    }
    case 6: {
      auto tx = cn.BeginTx(ctx, {});
      if (!tx) break;
      auto st = cn.Prepare("COPY t FROM STDIN");
      if (st) {
        for (size_t r = 0; r <= k * 400; ++r) {
          if (!(*st)->Exec(std::span<const sql::Value>(args.data(), 1 + r % args.size()))) break;
        }
        (void)(*st)->Exec({});
        (void)(*st)->Close();
      }
      (void)(*tx)->Commit();
      break;
    }
    case 7:
      (void)cn.Ping(ctx);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0], seed = data[1];
  const size_t nops = std::min<size_t>(data[2] % 8, size - 3);
  const uint8_t* ops = data + 3;
  std::string_view stream(reinterpret_cast<const char*>(ops + nops), size - 3 - nops);

  pq::Values opts = baseSettings();
  if (flags & 4) opts["binary_parameters"] = "yes";
  if (flags & 8) opts["disable_prepared_binary_result"] = "yes";
  auto mem = std::make_unique<MemConn>(stream, seed, (flags & 2) != 0);

  std::unique_ptr<pq::Conn> cn;
  if (flags & 1) {
    pq::Connector c{opts, std::make_shared<MemDialer>(std::move(mem))};
    auto opened = c.Connect(core::Context::Background());
    if (!opened) return 0;
    cn = std::move(*opened);
  } else {
    cn = std::make_unique<pq::Conn>(std::move(mem), opts, nullptr);
    if (!cn->HandleDriverSettings()) return 0;
  }
  for (size_t i = 0; i < nops; ++i) run(*cn, ops[i]);
  (void)cn->Close();
  return 0;
}
