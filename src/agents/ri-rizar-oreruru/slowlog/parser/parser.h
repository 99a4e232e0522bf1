// parser.h: the slow-log line parser. It reads server log lines in the RDS
// prefix format ("%t:%r:%u@%d:[%p]:" with log_timezone UTC), pairs every
// "statement:" line with its backend process's next line when that is a
// "duration:" line, digests the statement and emits one QueryEvent per pair.
// Backends log concurrently, so another backend's lines may come between a
// statement and its duration; each backend's statement waits for its own.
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
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
// Statements waiting for their backends' duration lines, at most. Only a
// statement still running waits, one per backend, so real servers stay far
// below both; a log of backends that never time their statements (or a
// hostile one) costs no more than this, the oldest waiting being dropped.
inline constexpr size_t kMaxPendingStatements = 8192;
inline constexpr size_t kMaxPendingBytes = size_t{64} << 20;
// A reader that skips a line (too long to read) sends this mark and the
// line's first kSkippedHead bytes in its place: enough for the server's
// prefix, so that only the wait of the backend the line was of ends. An
// empty line ends every wait (a skip of unknown lines, a file switch).
inline constexpr char kSkippedLineMark = '\0';
inline constexpr size_t kSkippedHead = 1024;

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
  struct Pending {
    std::shared_ptr<QueryEvent> ev;
    uint64_t seq = 0;
    size_t bytes = 0;  // roughly what it holds
  };

  // One whole message: a line, or a statement joined from its lines.
  void message(std::string_view text);
  void statementStep(std::string_view text, const std::string_view* groups, const std::string& backend);
  void durationStep(std::string_view text, const std::string_view* groups, const std::string& backend);
  void wait(const std::string& backend, std::shared_ptr<QueryEvent> ev);
  // Over a limit: the oldest waiting statements are dropped, an eighth
  // more than needed, so that a steady flood sorts only now and then.
  void dropOldest();
  // The statement the backend's last message left waiting, taken away.
  std::shared_ptr<QueryEvent> take(const std::string& backend);
  void resetJoin();
  // A line the reader skipped, given by its first bytes (kSkippedLineMark).
  void skippedLine(std::string_view head);
  // A backend's message that times nothing and ends its wait (pid empty: the
  // last message's backend, when that message was a statement line).
  void untimedMessage(std::string_view pid);

  Events out_;
  bool joining_ = false;
  std::string joined_;
  // Where joined_ holds the blank that stands for a line end.
  std::vector<size_t> joinBreaks_;
  // Skipping the rest of a statement dropped at kMaxJoinedStatement, and
  // the backend that statement was of.
  bool discarding_ = false;
  std::string discardedBackend_;
  // Per backend process id, the statement whose duration line is awaited
  // (none when ev is empty: a backend's entry is kept for its next one).
  std::unordered_map<std::string, Pending> pending_;
  size_t waiting_ = 0;
  size_t pendingBytes_ = 0;
  uint64_t seq_ = 0;
  // The backend of the last message that named one: a line without a prefix
  // continues that message.
  std::string lastBackend_;
  // The last message was a statement line (of lastBackend_).
  bool lastWasStatement_ = false;
  // Reused for every digest: the digester writes into its input.
  std::string digestBuf_;
  core::digest::DigestResult digestOut_;
};

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
