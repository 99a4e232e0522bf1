// fake_query_event.h: a query event whose fields a test sets directly.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agents/dbagent/sample_stats.h"
#include "agents/proto/query/query_event.h"

namespace agents::dbagent::testing {

struct FakeQueryEvent : agents::proto::query::QueryEvent {
  std::string action = "query";
  uint64_t affected_rows = 0;
  std::string application_name;
  bool bad_index = false;
  std::string connection_id;
  std::string database = "shop";
  std::string digest = "select ?";
  // Flags are not worked out from the values beside them: shortening digest does not set this one.
  bool digest_truncated = false;
  int64_t duration = 2'000'000;
  std::string error;
  uint64_t examined_rows = 0;
  bool blacklisted = false;
  bool cursor = false;
  int64_t lock_time = 0;
  bool no_index = false;
  std::string origin = "10.0.0.5:5432";
  uint64_t id = 4660;
  uint64_t sent_rows = 0;
  bool slow = false;
  std::vector<agents::proto::query::Tag> tags;
  std::string text = "select 1";
  std::string text_empty_reason;
  // Independent of text and text_empty_reason. An event without text needs text cleared, this set
  // and, where it matters, a reason given; clearing text alone leaves TextIsEmpty() false.
  bool text_empty = false;
  agents::proto::query::TimePoint ts{std::chrono::seconds(1'700'000'000)};
  std::string user = "app";
  std::string verb = "select";
  uint32_t warnings = 0;

  // The getters read the member at each call and return a copy, so a later change to the event
  // shows in the next call but not in values already fetched.
  std::string Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected_rows; }
  std::string ApplicationName() const override { return application_name; }
  bool BadIndexFlag() const override { return bad_index; }
  std::string ConnectionId() const override { return connection_id; }
  std::string Database() const override { return database; }
  std::string Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digest_truncated; }
  int64_t Duration() const override { return duration; }
  std::string Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined_rows; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  int64_t LockTime() const override { return lock_time; }
  bool NoIndexFlag() const override { return no_index; }
  std::string Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sent_rows; }
  bool SlowQueryFlag() const override { return slow; }
  std::vector<agents::proto::query::Tag> Tags() const override { return tags; }
  std::string Text() const override { return text; }
  std::string TextEmptyReason() const override { return text_empty_reason; }
  bool TextIsEmpty() const override { return text_empty; }
  agents::proto::query::TimePoint Timestamp() const override { return ts; }
  std::string User() const override { return user; }
  std::string Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
};

// An event that also offers a plan and internal attributes.
struct FakeRichEvent : FakeQueryEvent,
                       agents::dbagent::QueryEventWithPlan,
                       agents::proto::query::QueryEventInternal {
  // Plan and internal attributes start out empty, yet the event still has both extra interfaces.
  // Code that asks whether an event offers a plan therefore sees one that does, with empty text;
  // use FakeQueryEvent for an event without the interface.
  std::string plan;
  std::map<std::string, std::string> internal;
  std::string Plan() const override { return plan; }
  std::map<std::string, std::string> Internal() const override { return internal; }
};

}  // namespace agents::dbagent::testing
