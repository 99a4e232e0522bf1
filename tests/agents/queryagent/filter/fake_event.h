// fake_event.h: a filter event whose fields a test sets directly.
#pragma once

#include "agents/queryagent/filter/filter.h"

namespace agents::queryagent::filter {

// With its defaults the event passes the eligibility rules: a "query" action, no cursor, text
// present. A test therefore changes only the fields its rule reads, and can reuse one event across
// checks, since each getter returns the field's current value.
struct FakeEvent : Event {
  std::string action = "query";
  std::string database = "shop";
  // Nanoseconds: 5 ms, far below the one-second threshold the long-running tests use.
  int64_t duration = 5'000'000;
  std::string error;
  bool cursor = false;
  std::string origin = "10.0.0.5:5432";
  uint64_t id = 0x1234;
  std::vector<Tag> tags;
  std::string text = "select 1";
  // Independent of text: emptying text alone leaves TextIsEmpty false, so a test for missing text
  // sets this flag.
  bool text_empty = false;
  core::WallTime ts{};
  std::string user = "app";
  uint32_t warnings = 0;

  std::string Action() const override { return action; }
  std::string Database() const override { return database; }
  int64_t Duration() const override { return duration; }
  std::string Error() const override { return error; }
  bool IsCursorOp() const override { return cursor; }
  std::string Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  std::vector<Tag> Tags() const override { return tags; }
  std::string Text() const override { return text; }
  bool TextIsEmpty() const override { return text_empty; }
  core::WallTime Timestamp() const override { return ts; }
  std::string User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace agents::queryagent::filter
