// event.h: QueryEvent, one executed statement read from the slow log: the
// statement line's prefix and text, digested, with the duration of the line
// that followed it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/proto/query/query_event.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {

using agents::proto::query::Tag;
using agents::proto::query::TimePoint;

// The reason given when the text is withheld because it may hold a password.
inline constexpr std::string_view kSensitiveData = "sensitive-data";

// Statements of one second or longer are flagged slow.
inline constexpr int64_t kSlowQueryNanos = 1'000'000'000;

// Made and filled by the parser only; never changed once sent, so the
// receiver may share it between tasks.
class QueryEvent final : public agents::proto::query::QueryEvent {
 public:
  std::string Action() const override { return action_.empty() ? "query" : action_; }
  uint64_t AffectedRows() const override { return rowsAffected_; }
  std::string ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string ConnectionId() const override { return connectionId_; }
  std::string Database() const override { return database_; }
  std::string Digest() const override { return digest_; }
  bool DigestIsTruncated() const override { return digestTrunc_; }
  int64_t Duration() const override { return duration_; }
  std::string Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return rowsExamined_; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  int64_t LockTime() const override { return lockTime_; }
  bool NoIndexFlag() const override { return false; }
  std::string Origin() const override { return origin_; }
  uint64_t QueryID() const override { return id_; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return duration_ >= kSlowQueryNanos; }
  std::vector<Tag> Tags() const override { return tags_; }
  std::string Text() const override { return text_; }
  std::string TextEmptyReason() const override { return textEmptyReason_; }
  bool TextIsEmpty() const override { return text_.empty(); }
  TimePoint Timestamp() const override { return timestamp_; }
  std::string User() const override { return user_; }
  std::string Verb() const override { return verb_; }
  uint32_t Warnings() const override { return 0; }

  // Timestamp plus Duration: the log clock of the slow-log feeder.
  TimePoint CompletionTimestamp() const { return completionTs_; }

 private:
  friend class Parser;

  uint64_t id_ = 0;
  std::string database_;
  std::string origin_;
  std::string user_;
  std::string verb_;
  std::string text_;
  std::string textEmptyReason_;
  std::string digest_;
  std::string connectionId_;
  std::string action_;
  std::vector<Tag> tags_;
  uint64_t rowsAffected_ = 0;
  uint64_t rowsExamined_ = 0;
  int64_t duration_ = 0;
  int64_t lockTime_ = 0;
  TimePoint timestamp_;
  TimePoint completionTs_;
  bool digestTrunc_ = false;
};

using EventRef = std::shared_ptr<const QueryEvent>;

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
