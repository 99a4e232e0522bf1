// query_event.h: QueryEvent, what a source of query executions (the slow-log
// parser, say) offers the query analytics for one execution.
//
// The analytics read an event only through these operations, so a source can
// keep its own layout and compute fields lazily. Durations are nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/digest/digest.h"

namespace agents::proto::query {

using Tag = core::digest::Tag;
using TimePoint = std::chrono::system_clock::time_point;

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual std::string Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string ConnectionId() const = 0;
  virtual std::string Database() const = 0;
  virtual std::string Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual int64_t Duration() const = 0;  // nanoseconds
  virtual std::string Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual int64_t LockTime() const = 0;  // nanoseconds
  virtual bool NoIndexFlag() const = 0;
  virtual std::string Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::vector<Tag> Tags() const = 0;
  virtual std::string Text() const = 0;
  virtual std::string TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual TimePoint Timestamp() const = 0;
  virtual std::string User() const = 0;
  virtual std::string Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Events travel between tasks by shared reference: a source makes each once.
using QueryEventPtr = std::shared_ptr<const QueryEvent>;

// Optional: internal attributes of an event that travel with its sample (keys
// to byte strings) and are never sent to the service. Sample selection looks
// for this interface on each event.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

}  // namespace agents::proto::query
