// fake_source.h: a size Source fed by the test: canned rows per query, errors
// on demand, a fake clock moved forward while a query "runs".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agents/ri-rizar-oreruru/sizes/sizes.h"
#include "core/clock.h"

namespace sizes_test {

namespace sizes = agents::ri_rizar_oreruru::sizes;
namespace checkin = agents::checkin;

class FakeSource : public sizes::Source {
 public:
  explicit FakeSource(core::FakeClock* clock = nullptr) : clock_(clock) {}

  std::map<std::string, std::vector<sizes::Row>> rows;            // by query text
  std::map<std::string, sizes::ReadError> fail;  // by query text (insert_or_assign)
  // by query text: returned after the query's rows were handed over, as a
  // server error part-way through a result arrives after the rows before it
  std::map<std::string, sizes::ReadError> fail_after_rows;
  std::map<std::string, core::Duration> takes;                    // run time by query text
  std::map<std::string, core::Error> probe_fail;                  // by helper text
  core::Result<core::version::Version> version = core::version::Must("15.4.0");

  std::vector<std::string> reads;  // every query read, in order
  int clears = 0;

  core::Status Probe(std::string_view sql, size_t) override {
    auto it = probe_fail.find(std::string(sql));
    if (it != probe_fail.end()) return it->second;
    return core::Ok();
  }
  std::optional<sizes::ReadError> Read(std::string_view sql, size_t,
                                       const std::function<void(const sizes::Row&)>& row) override {
    std::string q(sql);
    reads.push_back(q);
    if (auto t = takes.find(q); t != takes.end() && clock_) clock_->Advance(t->second);
    if (auto f = fail.find(q); f != fail.end()) return f->second;
    for (const auto& r : rows[q]) row(r);
    if (auto f = fail_after_rows.find(q); f != fail_after_rows.end()) return f->second;
    return std::nullopt;
  }
  void ClearSnapshot() override { ++clears; }
  core::Result<core::version::Version> ServerVersion() override { return version; }

  int ReadsOf(const std::string& q) const {
    int n = 0;
    for (const auto& r : reads) n += r == q;
    return n;
  }

 private:
  core::FakeClock* clock_;
};

inline sizes::Row R(std::string name, std::optional<int64_t> a, std::optional<int64_t> b = std::nullopt,
                    std::optional<int64_t> c = std::nullopt, std::optional<int64_t> d = std::nullopt) {
  sizes::Row r;
  r.name = std::move(name);
  r.v = {a, b, c, d};
  return r;
}

// Records the timers' abort events.
class RecordingSink : public api_client::EventSink {
 public:
  api_client::Reply Create(api_client::Event& e) override {
    std::lock_guard lk(mu_);
    events_.push_back(e);
    return {};
  }
  std::vector<api_client::Event> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<api_client::Event> events_;
};

}  // namespace sizes_test
