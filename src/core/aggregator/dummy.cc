// dummy.cc: the in-memory client, for tests of whole agents that must not
// send anything.
#include <mutex>

#include "core/aggregator/client.h"

namespace core::aggregator {

namespace {

std::mutex g_mu;
std::string& buffer() {
  static std::string* b = new std::string;  // never destroyed: tasks may write at exit
  return *b;
}

class DummyClient final : public Client {
 public:
  std::string Addr() const override { return "dummy"; }
  Status Close() override { return Ok(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::string_view data) override {
    std::lock_guard lk(g_mu);
    buffer().append(data);
    if (!data.empty() && data.back() != '\n') buffer().push_back('\n');
    return data.size();
  }
};

}  // namespace

ClientPtr newDummyClient() {
  std::lock_guard lk(g_mu);
  buffer().clear();
  return std::make_unique<DummyClient>();
}

std::string DummyBuffer() {
  std::lock_guard lk(g_mu);
  return buffer();
}

}  // namespace core::aggregator
