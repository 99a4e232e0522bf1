// parser.cc: line assembly and the two steps of the slow-log state machine.
#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"

#include <utility>

#include "agents/ri-rizar-oreruru/slowlog/parser/fields.h"
#include "agents/ri-rizar-oreruru/slowlog/parser/match.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/digest/pgsql/sensitive.h"
#include "core/ident/ident.h"
#include "core/task.h"
#include "log/log.h"

namespace agents::ri_rizar_oreruru::slowlog::parser {
namespace {

using G = LineMatch::Group;

// The client host as the server wrote it. "UTC:+" takes every colon after the
// zone, but only the first is the prefix's: an IPv6 client ("::1",
// "::ffff:10.0.0.5") begins with colons of its own, and without them "::1"
// would be reported as a client "1".
std::string_view wholeHost(std::string_view line, std::string_view host) {
  if (host.data() == nullptr) return host;
  size_t b = static_cast<size_t>(host.data() - line.data());
  const size_t e = b + host.size();
  while (b >= 2 && line[b - 1] == ':' && line[b - 2] == ':') --b;
  return line.substr(b, e - b);
}

}  // namespace

Parser::Parser(Events out) : out_(std::move(out)) {}

void Parser::resetJoin() {
  joining_ = false;
  discarding_ = false;
  joined_.clear();
  // A dropped megabyte statement should not keep its buffer.
  if (joined_.capacity() > 64 * 1024) joined_.shrink_to_fit();
}

Parser::State Parser::step(State s, std::string_view text) {
  return s == State::kStatement ? statementStep(text) : durationStep(text);
}

void Parser::Line(std::string_view line) {
  if (line.empty()) {
    // The pending event stays: only a new statement replaces it.
    state_ = State::kStatement;
    resetJoin();
    return;
  }
  const char last = line.back();
  if (discarding_) {
    // The rest of a dropped statement, up to the line that would have ended
    // its join: skipped, so one oversized statement costs one warning and
    // its tail is not read as statements of its own.
    if (last != ',' && (last == ';' || MatchLine(LineKind::kDuration, line, nullptr))) discarding_ = false;
    return;
  }
  if (!joining_ && last != ',') {
    state_ = step(state_, line);
    return;
  }
  const bool ends = last == ';';
  const bool duration = !ends && last != ',' && MatchLine(LineKind::kDuration, line, nullptr);
  // Room for the line and its blank; a line that ends the statement takes
  // its own room too, since the joined text is what the step sees.
  const size_t added = ends ? line.size() : duration ? 0 : line.size() + 1;
  if (joined_.size() + added > kMaxJoinedStatement) {
    logging::Warnf("dropping a statement joined from continuation lines: longer than %d bytes",
                   kMaxJoinedStatement);
    state_ = State::kStatement;
    resetJoin();
    discarding_ = !ends && !duration;
    return;
  }
  if (last == ',') {
    joined_.append(line);
    joined_.push_back(' ');
    joining_ = true;
  } else if (ends) {
    joined_.append(line);
    state_ = step(state_, joined_);
    resetJoin();
  } else if (duration) {
    // The joined statement is complete without a closing ";": the statement
    // step takes it whatever the current state, then its successor takes
    // the duration line.
    State next = statementStep(joined_);
    state_ = step(next, line);
    resetJoin();
  } else {
    joined_.append(line);
    joined_.push_back(' ');
  }
}

Parser::State Parser::statementStep(std::string_view text) {
  LineMatch lm;
  const auto& g = lm.g;
  if (!MatchLine(LineKind::kStatement, text, &lm)) {
    if (logging::Level() >= logging::LogLevel::kDebug) {
      logging::Debugf("cannot parse query line: %s", LineSummary(text));
    }
    return State::kStatement;
  }
  auto ts = ParseLogTime(g[G::kTms]);
  if (!ts) {
    logging::Warnf("cannot parse time: %s", LineSummary(text));
    return State::kStatement;
  }
  auto ev = std::make_shared<QueryEvent>();
  pending_ = ev;
  ev->timestamp_ = *ts;

  const std::string_view host = TrimSpace(wholeHost(text, g[G::kHost]));
  ev->origin_.assign(host);
  if (!g[G::kPort].empty()) {
    ev->origin_.push_back(':');
    ev->origin_.append(g[G::kPort]);
  }
  ev->user_.assign(TrimSpace(g[G::kUsr]));
  ev->database_.assign(TrimSpace(g[G::kDb]));
  ev->connectionId_.assign(TrimSpace(g[G::kPid]));

  std::string_view stmt = TrimSpace(g[G::kLast]);
  if (stmt.empty()) return State::kStatement;
  if (stmt.back() == ';') stmt.remove_suffix(1);
  ev->text_.assign(stmt);

  digestBuf_.assign(stmt);
  core::digest::DigestInto(digestBuf_.data(), digestBuf_.size(), core::digest::pgsql::DigestFlags(), {},
                           &digestOut_);
  if (!digestOut_.verb.empty()) {
    ev->verb_ = digestOut_.verb;
    ev->digest_.assign(digestOut_.digest);
    ev->id_ = core::ident::IDFromString(digestOut_.digest);
    ev->tags_ = digestOut_.tags;
    ev->digestTrunc_ = digestOut_.truncated;
  }
  // Also without a verb (a text that starts with ";"): the statements after
  // it may still set a password, and the text is sent.
  if (core::digest::pgsql::QueryTextMayContainSensitiveData(digestOut_.verb, digestOut_.digest, stmt)) {
    ev->text_.clear();
    ev->textEmptyReason_.assign(kSensitiveData);
  }
  return State::kDuration;
}

Parser::State Parser::durationStep(std::string_view text) {
  LineMatch lm;
  const auto& g = lm.g;
  if (!MatchLine(LineKind::kDuration, text, &lm)) {
    if (logging::Level() >= logging::LogLevel::kDebug) {
      logging::Debugf("cannot parse duration line: %s", LineSummary(text));
    }
    return State::kStatement;
  }
  // Backends log concurrently: the duration line after a statement may be
  // another backend's, timing a statement that is not the pending one. That
  // pair is no pair: the statement is dropped like one followed by any other
  // line, rather than sent with a stranger's time (under load, most pairs
  // would be such strangers).
  if (pending_ && TrimSpace(g[G::kPid]) != pending_->connectionId_) return State::kStatement;
  auto ns = ParseDurationNanos(TrimSpace(g[G::kLast]));
  // The duration state is entered only from a statement step that filled the
  // slot; the check keeps a future change from sending nothing.
  int64_t completion;
  if (!ns || !pending_ ||
      __builtin_add_overflow(pending_->timestamp_.time_since_epoch().count(), *ns, &completion)) {
    logging::Warnf("cannot parse query duration: %s", LineSummary(text));
    return State::kStatement;
  }
  pending_->duration_ = *ns;
  pending_->completionTs_ = TimePoint(std::chrono::nanoseconds(completion));
  out_.Send(std::move(pending_));
  pending_.reset();
  return State::kStatement;
}

Events Parse(Lines lines) {
  Events out(kEventsCapacity);
  core::StartTask("slowlog.parser", [lines, out]() mutable {
    {
      Parser p(out);
      while (auto line = lines.Receive()) p.Line(*line);
    }
    out.Close();
  }).Detach();
  return out;
}

}  // namespace agents::ri_rizar_oreruru::slowlog::parser
