// parser.h: the slow-log line parser. It reads server log lines in the RDS
// prefix format ("%t:%r:%u@%d:[%p]:" with log_timezone UTC), pairs every
// "statement:" line with the "duration:" line after it when both come from
// the same backend process, digests the statement and emits one QueryEvent
// per pair.
//
//   core::Chan<std::string> lines(kLinesCapacity);    // filled by a reader
//   Events events = Parse(lines);                     // starts the parser task
//   while (auto ev = events.Receive()) ...            // ends after lines.Close()
//
// Statements split over lines ending in "," are joined with single blanks, up
// to kMaxJoinedStatement bytes; a longer one is dropped with one warning, up to
// the line that would have ended it. Bad lines are logged (without their
// text) and skipped; the parser never stops on bad input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agents/ri-rizar-oreruru/slowlog/parser/event.h"
#include "core/chan.h"
#include "core/digest/digest.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {

using Lines = core::Chan<std::string>;
using Events = core::Chan<EventRef>;

// The queue between the log reader and the parser.
inline constexpr size_t kLinesCapacity = 10'000;
// The queue Parse returns.
inline constexpr size_t kEventsCapacity = 1024;
// A statement joined from continuation lines is dropped once it passes 1 MiB:
// without a cap a log of endless lines ending in "," grows the parser without
// limit. Real statements that long are rare, and their events would carry
// megabytes of text through the sampling queues.
inline constexpr size_t kMaxJoinedStatement = size_t{1} << 20;

// Starts the parser task over `lines` and returns its events queue (capacity
// kEventsCapacity). The task ends when `lines` is closed and drained; it then
// closes the events queue. A statement still waiting for its duration is
// dropped.
Events Parse(Lines lines);

// The parser's whole state, fed one line at a time. Parse runs one of these on
// its own task; tests and tools may drive one directly.
class Parser {
 public:
  explicit Parser(Events out);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // One log line without its line end. May send one event on the events
  // queue, waiting while it is full.
  void Line(std::string_view line);

 private:
  enum class State { kStatement, kDuration };

  State step(State s, std::string_view text);
  State statementStep(std::string_view text);
  State durationStep(std::string_view text);
  void resetJoin();

  Events out_;
  State state_ = State::kStatement;
  bool joining_ = false;
  std::string joined_;
  // Skipping the rest of a statement dropped at kMaxJoinedStatement.
  bool discarding_ = false;
  // The event whose duration line is awaited; empty when none.
  std::shared_ptr<QueryEvent> pending_;
  // Reused for every digest: the digester writes into its input.
  std::string digestBuf_;
  core::digest::DigestResult digestOut_;
};

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
