// filter.cc: the chain, the result's text and shared helpers.
#include "agents/queryagent/filter/filter.h"

namespace agents::queryagent::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    // The text starts as "[", so a size above 1 means a name is already there: bits 6 give
    // "[SAMPLE|IMPORTANT]".
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return out + "]";
}

FilterPtr NewDummyFilter() { return std::make_shared<DummyFilter>(); }

FilterChain NewFilterChain(std::vector<FilterPtr> filters) {
  FilterChain c;
  for (auto& f : filters) {
    // The null test keeps out pointers that the chain's Check would dereference; the cast to
    // DummyFilter alone would let them through.
    if (!f || dynamic_cast<DummyFilter*>(f.get())) continue;
    c.filters_.push_back(std::move(f));
  }
  return c;
}

Result FilterChain::Check(core::WallTime now, const Event& e) const {
  Result r;
  for (const auto& f : filters_) {
    // Each filter starts from its predecessor's result, so an empty chain gives 0.
    r = f->Check(now, e, r);
    if (r.Drop()) return r;
  }
  return r;
}

bool HasSampleExplainTag(const std::vector<Tag>& tags) {
  for (const auto& t : tags) {
    if (t.Name == "qvopts" && t.Value == "sampleexplain") return true;
  }
  return false;
}

double Seconds(int64_t ns) {
  // Splitting first keeps the whole seconds exact in integer arithmetic: 1'500'000'000 gives 1 +
  // 0.5.
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

}  // namespace agents::queryagent::filter
