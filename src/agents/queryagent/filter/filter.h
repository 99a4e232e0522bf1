// filter.h: the sampling filter chain. For one query execution an ordered list
// of filters builds a Result: whether it becomes a sample, whether that sample
// is important, whether a rate limit withheld it. Each filter sees the result
// so far; the chain stops at the first that sets the drop bit, so the order of
// the chain is part of its meaning.
//
//   auto chain = filter::NewFilterChain({eligible::New(), long_running::New(1.0), ...});
//   filter::Result r = chain.Check(clock.Now(), filter::EventOf(query_event));
//   if (r.Sample() && !r.Drop()) ...
//
// A chain and its stateful filters belong to one task (no lock).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"
#include "core/clock.h"

namespace agents::queryagent::filter {

using Tag = agents::proto::query::Tag;

// The decision bits.
class Result {
 public:
  static constexpr uint8_t kDrop = 1;
  static constexpr uint8_t kSample = 2;
  static constexpr uint8_t kImportant = 4;
  static constexpr uint8_t kAudit = 8;  // only meaningful together with kImportant
  static constexpr uint8_t kRateLimited = 16;
  static constexpr uint8_t kUnimportant = 32;  // only meaningful without kImportant

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool Drop() const { return bits_ & kDrop; }
  constexpr bool Sample() const { return bits_ & kSample; }
  constexpr bool Important() const { return bits_ & kImportant; }
  constexpr bool Audit() const { return (bits_ & (kImportant | kAudit)) == (kImportant | kAudit); }
  constexpr bool RateLimited() const { return bits_ & kRateLimited; }
  constexpr bool Unimportant() const {
    return (bits_ & (kImportant | kUnimportant)) == kUnimportant;
  }

  constexpr Result With(uint8_t bits) const { return Result(bits_ | bits); }
  constexpr Result Without(uint8_t bits) const { return Result(bits_ & ~bits); }

  // "[PASSTHROUGH]" for 0, else the holding predicates in brackets, joined by
  // "|", in the order DROP SAMPLE IMPORTANT UNIMPORTANT AUDIT RATELIMITED.
  std::string String() const;

  constexpr bool operator==(const Result&) const = default;

 private:
  uint8_t bits_ = 0;
};

// What the filters see of one query execution.
class Event {
 public:
  virtual ~Event() = default;
  virtual std::string Action() const = 0;
  virtual std::string Database() const = 0;
  virtual int64_t Duration() const = 0;  // nanoseconds
  virtual std::string Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::string Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual std::vector<Tag> Tags() const = 0;
  virtual std::string Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual core::WallTime Timestamp() const = 0;
  virtual std::string User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// A query event seen as a filter event: every QueryEvent offers these
// operations, so this only forwards. Holds a reference: use it while `e` lives.
class QueryEventView final : public Event {
 public:
  explicit QueryEventView(const agents::proto::query::QueryEvent& e) : e_(e) {}
  std::string Action() const override { return e_.Action(); }
  std::string Database() const override { return e_.Database(); }
  int64_t Duration() const override { return e_.Duration(); }
  std::string Error() const override { return e_.Error(); }
  bool IsCursorOp() const override { return e_.IsCursorOp(); }
  std::string Origin() const override { return e_.Origin(); }
  uint64_t QueryID() const override { return e_.QueryID(); }
  std::vector<Tag> Tags() const override { return e_.Tags(); }
  std::string Text() const override { return e_.Text(); }
  bool TextIsEmpty() const override { return e_.TextIsEmpty(); }
  core::WallTime Timestamp() const override { return e_.Timestamp(); }
  std::string User() const override { return e_.User(); }
  uint32_t Warnings() const override { return e_.Warnings(); }

 private:
  const agents::proto::query::QueryEvent& e_;
};

inline QueryEventView EventOf(const agents::proto::query::QueryEvent& e) {
  return QueryEventView(e);
}

// One step of the chain. `now` is the wall-clock time at which the chain runs,
// not the event's time.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(core::WallTime now, const Event& e, Result prev) = 0;
};

using FilterPtr = std::shared_ptr<Filter>;

// Passes the result on unchanged: builders put one where a filter is switched
// off, and NewFilterChain leaves it out.
class DummyFilter final : public Filter {
 public:
  Result Check(core::WallTime, const Event&, Result prev) override { return prev; }
};

FilterPtr NewDummyFilter();

class FilterChain {
 public:
  FilterChain() = default;
  // Runs the filters in order from result 0; returns at the first drop.
  Result Check(core::WallTime now, const Event& e) const;
  size_t Len() const { return filters_.size(); }

 private:
  friend FilterChain NewFilterChain(std::vector<FilterPtr> filters);
  std::vector<FilterPtr> filters_;
};

// The given filters in order, without absent ones and DummyFilters.
FilterChain NewFilterChain(std::vector<FilterPtr> filters);

// Whether any tag is exactly qvopts=sampleexplain: the marker the agent puts
// into its own statements.
bool HasSampleExplainTag(const std::vector<Tag>& tags);

// The duration in seconds as the filters and samples count it: whole seconds
// plus the remainder divided by 1e9.
double Seconds(int64_t ns);

}  // namespace agents::queryagent::filter
