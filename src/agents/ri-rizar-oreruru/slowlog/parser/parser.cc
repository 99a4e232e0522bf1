// parser.cc: line assembly, and each backend's statement paired with its
// duration line.
#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agents/common/paths.h"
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

// The client of a matched line: host, then ":" and the port when there is
// one, an IPv6 host then in brackets (JoinOrigin).
std::string originOf(std::string_view text, const std::string_view* g) {
  const std::string_view host = TrimSpace(wholeHost(text, g[G::kHost]));
  if (g[G::kPort].empty()) return std::string(host);
  return agents::common::JoinOrigin(host, g[G::kPort]);
}

// Whether the origin is the client of a matched line (originOf, not built).
bool sameOrigin(std::string_view origin, std::string_view text, const std::string_view* g) {
  const std::string_view host = TrimSpace(wholeHost(text, g[G::kHost]));
  const std::string_view port = g[G::kPort];
  if (port.empty()) return origin == host;
  const bool v6 = host.find(':') != std::string_view::npos && host.find('[') == std::string_view::npos;
  if (v6) {
    if (!origin.starts_with('[')) return false;
    origin.remove_prefix(1);
  }
  if (origin.substr(0, host.size()) != host) return false;
  origin.remove_prefix(host.size());
  if (v6) {
    if (!origin.starts_with(']')) return false;
    origin.remove_prefix(1);
  }
  return origin.size() == port.size() + 1 && origin[0] == ':' && origin.substr(1) == port;
}

// "%u@%d" cannot tell which "@" parts the names when one holds an "@"; the
// patterns end the user at the first. Role names hold one often (directory
// principals such as "alice@corp.example"), database names rarely: the user
// is taken up to the last "@" before the database's end, so that such a role
// is not reported as user "alice" of a database "corp.example@shop".
void userUpToLastAt(std::string_view* g) {
  std::string_view& usr = g[G::kUsr];
  std::string_view& db = g[G::kDb];
  const size_t at = db.rfind('@');
  if (usr.data() == nullptr || at == std::string_view::npos) return;
  usr = std::string_view(usr.data(), static_cast<size_t>(db.data() + at - usr.data()));
  db.remove_prefix(at + 1);
}

}  // namespace

Parser::Parser(Events out) : out_(std::move(out)) {}

void Parser::resetJoin() {
  joining_ = false;
  discarding_ = false;
  joined_.clear();
  joinBreaks_.clear();
  // A dropped megabyte statement should not keep its buffers (one of short
  // lines leaves a line end for every few bytes).
  if (joined_.capacity() > 64 * 1024) joined_.shrink_to_fit();
  if (joinBreaks_.capacity() > 8 * 1024) joinBreaks_.shrink_to_fit();
}

void Parser::Line(std::string_view line) {
  if (line.empty()) {
    // Not a line the server writes (its continuation lines start with a
    // tab): a line the reader skipped, of a backend unknown. Every waiting
    // statement may be the one it continued, so none is timed.
    pending_.clear();
    waiting_ = 0;
    pendingBytes_ = 0;
    lastBackend_.clear();
    lastWasStatement_ = false;
    resetJoin();
    return;
  }
  if (line.front() == kSkippedLineMark) {
    skippedLine(line.substr(1));
    return;
  }
  const char last = line.back();
  if (discarding_) {
    // The rest of a dropped statement, up to the line that would have ended
    // its join: skipped, so one oversized statement costs one warning and
    // its tail is not read as statements of its own. A line with the
    // server's prefix is never that rest but a message of its own, of
    // whichever backend: it ends the skip and is read as any other line
    // (skipped too, it would take other backends' statements and duration
    // lines with it), except the dropped statement's own duration line.
    const std::string_view pid = PrefixBackend(line);
    if (pid.empty()) {
      if (last != ',' && (last == ';' || MatchLine(LineKind::kDuration, line, nullptr))) discarding_ = false;
      return;
    }
    discarding_ = false;
    if (pid == discardedBackend_ && MatchLine(LineKind::kDuration, line, nullptr)) return;
  }
  if (joining_ && !PrefixBackend(line).empty()) {
    // A line with the server's prefix is a message of its own, never the
    // rest of a statement (the server starts those with a tab): the join
    // is complete. Taken in, it would swallow other backends' statements
    // up to the next line ending in ";" or the next duration line.
    message(joined_);
    resetJoin();
  }
  if (!joining_ && last != ',') {
    message(line);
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
    // The dropped statement is its backend's next message.
    const std::string_view pid = PrefixBackend(joined_.empty() ? line : std::string_view(joined_));
    untimedMessage(pid);
    discardedBackend_.assign(pid);
    resetJoin();
    discarding_ = !ends && !duration;
    return;
  }
  if (last == ',') {
    joined_.append(line);
    joinBreaks_.push_back(joined_.size());
    joined_.push_back(' ');
    joining_ = true;
  } else if (ends) {
    joined_.append(line);
    message(joined_);
    resetJoin();
  } else if (duration) {
    // The joined statement is complete without a closing ";": it is one
    // message, the duration line the next.
    message(joined_);
    message(line);
    resetJoin();
  } else {
    joined_.append(line);
    joinBreaks_.push_back(joined_.size());
    joined_.push_back(' ');
  }
}

void Parser::untimedMessage(std::string_view pid) {
  // Whatever that backend left waiting is not timed by a later line; a
  // message without a prefix is the rest of the last statement's text.
  if (!pid.empty()) {
    lastBackend_.assign(pid);
    (void)take(lastBackend_);
  } else if (lastWasStatement_) {
    (void)take(lastBackend_);
  }
  lastWasStatement_ = false;
}

void Parser::skippedLine(std::string_view head) {
  // The skipped line is its backend's next message (a statement the line
  // itself started has no wait to end, so its duration line times nothing).
  const std::string_view pid = PrefixBackend(head);
  if (joining_) {
    if (!pid.empty()) {
      message(joined_);  // complete: the skipped line is a message of its own
    } else {
      // The line continued the joined statement, which is not sent without
      // it; the statement was its backend's next message.
      if (const std::string_view joined_pid = PrefixBackend(joined_); !joined_pid.empty()) {
        untimedMessage(joined_pid);
      }
      lastWasStatement_ = false;
      resetJoin();
      return;
    }
    resetJoin();
  } else if (discarding_ && !pid.empty()) {
    resetJoin();
  }
  untimedMessage(pid);
}

namespace {

// The backend of a matched statement or duration line: its process id group
// when that is one (digits); a join of several messages captures text in it.
std::string backendOf(std::string_view text, std::string_view pid) {
  pid = TrimSpace(pid);
  bool digits = !pid.empty();
  for (char c : pid) digits = digits && c >= '0' && c <= '9';
  return std::string(digits ? pid : PrefixBackend(text));
}

// The level word after the backend id ("ERROR" in "...:[4711]:ERROR:  ..."),
// given the id as a view into the line.
std::string_view levelAfter(std::string_view line, std::string_view pid) {
  const size_t b = static_cast<size_t>(pid.data() - line.data()) + pid.size() + 2;  // after "]:"
  size_t e = b;
  while (e < line.size() && ((line[e] >= 'A' && line[e] <= 'Z') || (line[e] >= '0' && line[e] <= '9'))) ++e;
  if (e == b || e >= line.size() || line[e] != ':') return {};
  return line.substr(b, e - b);
}

// The levels of a message that ends the backend's statement without a
// duration line: the statement failed, or the session did.
bool endsStatement(std::string_view level) { return level == "ERROR" || level == "FATAL" || level == "PANIC"; }

}  // namespace

void Parser::message(std::string_view text) {
  LineMatch lm;
  if (MatchLine(LineKind::kStatement, text, &lm)) {
    userUpToLastAt(lm.g);
    std::string backend = backendOf(text, lm.g[G::kPid]);
    lastBackend_ = backend;
    lastWasStatement_ = false;
    if (backend == TrimSpace(lm.g[G::kPid])) {
      statementStep(text, lm.g, backend);
      lastWasStatement_ = true;
      return;
    }
    // Several messages joined: not one statement of one backend.
    (void)take(backend);
    if (logging::Level() >= logging::LogLevel::kDebug) {
      logging::Debugf("cannot parse query line: %s", LineSummary(text));
    }
    return;
  }
  if (MatchLine(LineKind::kDuration, text, &lm)) {
    userUpToLastAt(lm.g);
    std::string backend = backendOf(text, lm.g[G::kPid]);
    lastBackend_ = backend;
    lastWasStatement_ = false;
    durationStep(text, lm.g, backend);
    return;
  }
  std::string_view pid = PrefixBackend(text);
  bool ends = false;
  if (pid.empty()) {
    // A line continuing the last message. When that was a statement, its
    // text went on past the line it was taken from: timed, it would count
    // under the digest of its first line, so its wait ends.
    ends = lastWasStatement_;
  } else {
    lastBackend_.assign(pid);
    // Messages of the statement's own run (its DETAIL, as an EXECUTE's
    // "prepare:" line, a WARNING it raised, a lock wait or temporary file
    // it logged) leave it waiting for its duration line; an error ends it
    // without one.
    ends = endsStatement(levelAfter(text, pid));
  }
  lastWasStatement_ = false;
  const bool waited = ends && take(lastBackend_) != nullptr;
  if (logging::Level() >= logging::LogLevel::kDebug) {
    logging::Debugf(waited ? "cannot parse duration line: %s" : "cannot parse query line: %s", LineSummary(text));
  }
}

std::shared_ptr<QueryEvent> Parser::take(const std::string& backend) {
  auto it = pending_.find(backend);
  if (it == pending_.end() || !it->second.ev) return nullptr;
  --waiting_;
  pendingBytes_ -= it->second.bytes;
  return std::move(it->second.ev);
}

void Parser::wait(const std::string& backend, std::shared_ptr<QueryEvent> ev) {
  Pending& slot = pending_[backend];
  if (slot.ev) {
    --waiting_;
    pendingBytes_ -= slot.bytes;
  }
  slot.bytes = 256 + ev->text_.size() + ev->digest_.size();
  slot.seq = ++seq_;
  slot.ev = std::move(ev);
  ++waiting_;
  pendingBytes_ += slot.bytes;
  if (waiting_ > kMaxPendingStatements || pendingBytes_ > kMaxPendingBytes) dropOldest();
  // Entries of backends with nothing waiting (most have ended) are swept
  // once they outnumber the limit: process ids are many over a long log.
  if (pending_.size() > 2 * kMaxPendingStatements) {
    for (auto it = pending_.begin(); it != pending_.end();) it = it->second.ev ? std::next(it) : pending_.erase(it);
  }
}

void Parser::dropOldest() {
  std::vector<Pending*> w;
  w.reserve(waiting_);
  for (auto& [k, p] : pending_) {
    if (p.ev) w.push_back(&p);
  }
  std::sort(w.begin(), w.end(), [](const Pending* a, const Pending* b) { return a->seq < b->seq; });
  for (Pending* p : w) {
    if (waiting_ <= kMaxPendingStatements / 8 * 7 && pendingBytes_ <= kMaxPendingBytes / 8 * 7) break;
    p->ev.reset();
    --waiting_;
    pendingBytes_ -= p->bytes;
  }
}

void Parser::statementStep(std::string_view text, const std::string_view* g, const std::string& backend) {
  // A backend's new statement ends the wait of its last one (which had no
  // duration line of its own).
  (void)take(backend);
  auto ts = ParseLogTime(g[G::kTms]);
  if (!ts) {
    logging::Warnf("cannot parse time: %s", LineSummary(text));
    return;
  }
  auto ev = std::make_shared<QueryEvent>();
  ev->timestamp_ = *ts;

  ev->origin_ = originOf(text, g);
  ev->user_.assign(TrimSpace(g[G::kUsr]));
  ev->database_.assign(TrimSpace(g[G::kDb]));
  ev->connectionId_.assign(TrimSpace(g[G::kPid]));

  std::string_view stmt = TrimSpace(g[G::kLast]);
  if (stmt.empty()) return;
  if (stmt.back() == ';') stmt.remove_suffix(1);
  ev->text_.assign(stmt);

  digestBuf_.assign(stmt);
  // A statement joined from its lines is digested as the server got it, a
  // line at a time: read as one line, a "--" comment would run on to the
  // statement's end, and every statement sharing the text before it would
  // get its digest and id.
  if (text.data() == joined_.data()) {
    const size_t off = static_cast<size_t>(stmt.data() - text.data());
    for (size_t p : joinBreaks_) {
      if (p >= off && p - off < digestBuf_.size()) digestBuf_[p - off] = '\n';
    }
  }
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
  wait(backend, std::move(ev));
}

void Parser::durationStep(std::string_view text, const std::string_view* g, const std::string& backend) {
  const size_t after = static_cast<size_t>(g[G::kLast].data() - text.data()) + g[G::kLast].size();
  const std::string_view rest = TrimSpace(text.substr(after));
  // auto_explain writes the plan of a statement as it finishes ("duration:
  // 0.037 ms  plan:", then the plan on lines of its own), before the server
  // times the statement: a message of the statement's own run, like a
  // WARNING it raised, that leaves it waiting. Taken for the one-line form
  // below, it would drop every statement while auto_explain is on.
  if (rest.starts_with("ms") && TrimSpace(rest.substr(2)) == "plan:") return;
  // Only the backend's own statement, and only when this is its next
  // message: another backend's duration line never times it. Nor does a
  // later session's that got the same process id (the first one's end left
  // no line, as when it was killed): its client, user or database differ.
  std::shared_ptr<QueryEvent> ev = take(backend);
  if (ev && (ev->user_ != TrimSpace(g[G::kUsr]) || ev->database_ != TrimSpace(g[G::kDb]) ||
             !sameOrigin(ev->origin_, text, g))) {
    ev.reset();
  }
  // The server names the statement on the duration line itself ("duration:
  // 150.2 ms  statement: ...") only when it did not log it before: that
  // duration is another statement's, whatever this backend left waiting.
  if (ev && rest != "ms") ev.reset();
  if (!ev) {
    if (logging::Level() >= logging::LogLevel::kDebug) {
      logging::Debugf("cannot parse query line: %s", LineSummary(text));
    }
    return;
  }
  auto ns = ParseDurationNanos(TrimSpace(g[G::kLast]));
  int64_t completion;
  if (!ns || __builtin_add_overflow(ev->timestamp_.time_since_epoch().count(), *ns, &completion)) {
    logging::Warnf("cannot parse query duration: %s", LineSummary(text));
    return;
  }
  ev->duration_ = *ns;
  ev->completionTs_ = TimePoint(std::chrono::nanoseconds(completion));
  out_.Send(std::move(ev));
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
