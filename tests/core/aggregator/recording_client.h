// recording_client.h: a packet client that keeps every write and can be
// told to fail or to write short, for the senders' tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/aggregator/client.h"

namespace core::aggregator {

class RecordingClient final : public Client {
 public:
  explicit RecordingClient(bool packet = true) : packet_(packet) {}
  std::string Addr() const override { return "rec"; }
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override {
    std::lock_guard lk(mu_);
    ++resets_;
  }
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    if (fail_next_ > 0) {
      --fail_next_;
      return Error("write failed");
    }
    writes_.emplace_back(data);
    if (short_by_ > 0) return data.size() - short_by_;
    return data.size();
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  int Resets() const {
    std::lock_guard lk(mu_);
    return resets_;
  }
  void FailNext(int n) {
    std::lock_guard lk(mu_);
    fail_next_ = n;
  }
  void ShortBy(size_t n) {
    std::lock_guard lk(mu_);
    short_by_ = n;
  }

 private:
  mutable std::mutex mu_;
  bool packet_;
  std::vector<std::string> writes_;
  int resets_ = 0;
  int fail_next_ = 0;
  size_t short_by_ = 0;
};

}  // namespace core::aggregator
