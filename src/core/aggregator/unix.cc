// unix.cc: the stream transport over a Unix-domain socket, connected lazily
// and again after a failed write.
#include <mutex>

#include "core/aggregator/client.h"
#include "core/context.h"
#include "xnet/base/unix.h"

namespace core::aggregator {

namespace {

class UnixStreamClient final : public Client {
 public:
  explicit UnixStreamClient(std::string path) : dst_(std::move(path)) {}

  std::string Addr() const override {
    std::lock_guard lk(mux_);
    return dst_.empty() ? "<nil>" : dst_;
  }
  // Never fails: a stream that cannot close cleanly is gone either way.
  Status Close() override {
    std::lock_guard lk(mux_);
    if (conn_) (void)conn_->Close();
    conn_.reset();
    dst_.clear();
    return Ok();
  }
  bool IsPacketOriented() const override { return false; }
  // The broken stream is dropped (and its socket given back).
  void Reset() override {
    std::lock_guard lk(mux_);
    conn_.reset();
  }
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mux_);
    if (!conn_) {
      if (dst_.empty()) return Error("UnixClient.Write: closed");
      auto c = xnet::base::DialUnix(Context::Background(), dst_);
      if (!c) return c.error().WrapAs("UnixClient.Write: cannot connect");
      conn_ = std::move(*c);
    }
    if (data.empty()) return size_t{0};
    auto st = conn_->Write(data.data(), data.size());
    if (!st) {
      conn_.reset();
      return st.error();
    }
    return data.size();
  }

 private:
  mutable std::mutex mux_;  // guards every operation
  std::string dst_;
  std::unique_ptr<xnet::base::SocketConn> conn_;
};

}  // namespace

ClientPtr UnixClient(std::string path) { return std::make_unique<UnixStreamClient>(std::move(path)); }

}  // namespace core::aggregator
