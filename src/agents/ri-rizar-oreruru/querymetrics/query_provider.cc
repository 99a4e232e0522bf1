// query_provider.cc: the query-id provider: statement keys to the service's
// query id and verb, bounded by a list of first requests, limited per cycle,
// filled in bulk at start and announcing each new digest through notify.
#include <atomic>
#include <charconv>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "agents/action/action.h"
#include "agents/proto/utils/stringlru/stringlru.h"
#include "agents/ri-rizar-oreruru/querymetrics/lookup.h"
#include "agents/ri-rizar-oreruru/querymetrics/providers.h"
#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "agents/ri-rizar-oreruru/statements/types.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/format.h"
#include "core/ident/ident.h"
#include "core/saturating.h"
#include "core/split.h"
#include "log/log.h"
#include "sql/driver.h"
#include "sql/null.h"

namespace agents::ri_rizar_oreruru::querymetrics {

namespace {

using lookup::NodePtr;

const core::Error& errLruFull() {
  static const core::Error e = core::Error::Sentinel("LRU full");
  return e;
}
const core::Error& errNotifyTimeout() {
  static const core::Error e = core::Error::Sentinel("notify API timeout");
  return e;
}

// A statement text's id and verb as the service computes them.
struct Digested {
  uint64_t id = 0;
  std::string digest;
  std::string verb;
};
Digested digestText(const std::string& text) {
  std::string buf = text;  // the digester writes into its input
  auto d = core::digest::pgsql::Digest(buf);
  Digested out;
  out.digest = std::string(d.digest);
  out.verb = std::move(d.verb);
  out.id = core::ident::IDFromString(out.digest);
  return out;
}

// Base-10 signed 64-bit, the whole part or an error naming it.
core::Result<int64_t> parseKeyPart(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec == std::errc::result_out_of_range) {
    return core::Error(core::Sprintf("parsing %q: value out of range", s));
  }
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return core::Error(core::Sprintf("parsing %q: invalid syntax", s));
  }
  return v;
}

// A lookup answer kept for kNoRowRetry rather than for good or for one cycle:
// no row (the entry left between the counter read and the lookup), or a
// text the server could not convert to this database's encoding. Such a
// text fails every lookup until its entry leaves, and asked again each
// cycle every key would read the server's whole file of texts, back to
// back, for as long as it stays.
bool keptForAWhile(const core::Error& err) {
  return err.Is(sql::ErrNoRows()) || statements::IsTextConversionError(err);
}

}  // namespace

struct QueryIDProvider::Impl {
  sqlgate::DB db;
  QueryIDTexts texts;
  QueryIDProviderOptions opts;
  agents::proto::utils::stringlru::Lru lru;
  int64_t budget = kNewIDBudget;  // guarded by table.Mu()
  int64_t skipped = 0;            // guarded by table.Mu()
  // The cycle's wait limit: none (wait for every answer) until a cycle starts.
  core::SteadyTime wait_until = core::SteadyTime::max();  // guarded by table.Mu()
  // Keys whose answer came too late for this cycle, shared with its waiters.
  struct Late {
    std::mutex mu;
    std::unordered_set<std::string> keys;
    // Set once a key is added: nearly every cycle skips none, and its known
    // keys then pass without taking the lock.
    std::atomic<bool> any{false};
  };
  std::shared_ptr<Late> late = std::make_shared<Late>();  // replaced under table.Mu()
  // When each key's lookup found no row. The key was in that cycle's
  // counters, so its entry left in between (a reset, an eviction); the
  // statement keeps its key when it runs again, and a "no row" kept for good
  // would keep its metrics out for the rest of the run. Read again once
  // kNoRowRetry old: one lookup per such key in that time, also where the
  // row stays out of the lookup's sight. A text the server could not
  // convert is kept as long (keptForAWhile). Guarded by table.Mu().
  std::unordered_map<std::string, core::SteadyTime> no_row_at;
  const core::Clock* clock;
  std::unique_ptr<lookup::Table> table;

  Impl(sqlgate::DB d, QueryIDTexts t, QueryIDProviderOptions o)
      : db(std::move(d)), texts(std::move(t)), opts(std::move(o)),
        lru(static_cast<agents::proto::utils::IdxType>(opts.capacity)),
        clock(opts.clock != nullptr ? opts.clock : &core::RealClock()) {
    table = std::make_unique<lookup::Table>(
        "queryIDProvider", [this](const std::string& key) { return lookupOne(key); },
        [this](const std::string& key, const lookup::Node& node) {
          if (node.err && keptForAWhile(*node.err)) {
            std::lock_guard lk(table->Mu());
            no_row_at[key] = clock->Steady();
          }
          // Only a found statement has a digest to announce; the answer is
          // not used (the digest queue knows what it already has).
          if (!node.err && !node.id.empty()) notifyFound(node);
        });
  }

  ~Impl() {
    if (table) table->Close();
  }

  // The numeric id and digest of the last found text, handed from the lookup
  // to the after-hook on the same task.
  uint64_t last_id = 0;
  std::string last_digest;

  void notifyFound(const lookup::Node&) {
    if (opts.notify) opts.notify(last_id, last_digest);
  }

  lookup::Outcome fail(const std::string& key, const core::Error& err) {
    lookup::Outcome out;
    out.err = err.WrapAs(core::Sprintf("(QueryID %q pg_stat_statements err) %s", key, err.text()));
    out.passing = !lookup::IsLasting(err) && !statements::IsTextConversionError(err);
    return out;
  }

  lookup::Outcome lookupOne(const std::string& key) {
    auto timer = action::Start("Fetch query text", std::chrono::seconds(4), core::Duration(0));
    sql::NullString text;
    core::Status st = core::Ok();
    if (opts.use_pk) {
      // The parts are checked as numbers, then bound as their decimal texts so
      // that the server gives them the types of the columns they meet.
      std::vector<std::string> args;
      for (auto part : core::Split(key, ",")) {
        auto v = parseKeyPart(part);
        if (!v) {
          timer.Done();
          lookup::Outcome out = fail(key, v.error());
          out.passing = false;  // the key itself is wrong: asking again cannot help
          return out;
        }
        args.push_back(std::to_string(*v));
      }
      if (args.size() != 3) {
        timer.Done();
        lookup::Outcome out = fail(key, core::Error(core::Sprintf(
                                            "key has %d parts, want 3", static_cast<int>(args.size()))));
        out.passing = false;
        return out;
      }
      st = db.QueryRow(texts.text_query, args[0], args[1], args[2]).Scan(&text);
    } else {
      st = db.QueryRow(texts.text_query, key).Scan(&text);
    }
    timer.Done();
    if (!st.ok()) return fail(key, st.error());
    lookup::Outcome out;
    if (!text.Valid || text.String.empty()) {
      out.err = statements::ErrNotFound();
      return out;
    }
    auto d = digestText(text.String);
    out.id = core::ident::Hex(d.id);
    out.verb = d.verb;
    last_id = d.id;
    last_digest = std::move(d.digest);
    return out;
  }

  // Fills the stored keys from the warm-up text. Holds the mutex throughout,
  // so the first cycle's requests wait for it rather than duplicate it.
  std::pair<WarmupCounts, std::optional<core::Error>> warmup() {
    WarmupCounts c;
    auto rows = db.Query(statements::QueryPrefix() + texts.warmup_query);
    if (!rows) return {c, rows.error()};
    std::optional<core::Error> first;
    int wait_budget = kWarmupWaitBudget;
    static const auto closed_ready = [] {
      auto l = std::make_shared<core::Latch>();
      l->Set();
      return l;
    }();
    {
      std::lock_guard lk(table->Mu());
      auto& map = table->Map();
      while (rows->Next()) {
        ++c.fetched;
        sql::NullString key, text;
        auto st = rows->Scan(&key, &text);
        if (!st.ok()) {
          if (!first) first = st.error();
          continue;
        }
        if (!key.Valid || key.String.empty() || !text.Valid || text.String.empty()) continue;
        ++c.valid;
        if (map.count(key.String)) continue;
        auto d = digestText(text.String);
        auto node = std::make_shared<lookup::Node>();
        node->ready = closed_ready;
        if (d.id != 0) {
          node->id = core::ident::Hex(d.id);
          node->verb = d.verb;
          map[key.String] = node;
          bool accepted = opts.notify ? opts.notify(d.id, d.digest) : true;
          while (!accepted && wait_budget > 0) {
            sleep(kWarmupNotifyPause);
            --wait_budget;
            accepted = opts.notify(d.id, d.digest);
          }
          if (!accepted) {
            ++c.notify_failures;
            if (!first) first = errNotifyTimeout();
          }
        } else {
          node->err = core::ErrEOF();
          map[key.String] = node;
        }
        auto pushed = lru.Push(key.String);
        if (pushed.status == agents::proto::utils::kEvicted) {
          map.erase(pushed.evicted);
          first = errLruFull();
          break;
        }
        ++c.nodes;
      }
      if (!first) {
        auto err = rows->Err();
        if (!err.ok()) first = err.error();
      }
    }
    (void)rows->Close();
    return {c, first};
  }

  void sleep(core::Duration d) {
    if (opts.sleep) {
      opts.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

  // Requires: table->Mu() held. The stored node of a key, or a new node that
  // the caller must request (`is_new`), or none when refused.
  NodePtr nodeFor(const std::string& key, bool* is_new, bool* refused) {
    *is_new = false;
    *refused = false;
    auto& map = table->Map();
    auto it = map.find(key);
    // A known key is not moved in the list: eviction follows first requests.
    if (it != map.end()) return it->second;
    // Waiting for room would hold the cycle behind every lookup queued
    // before it; the key is asked for again in a later cycle instead.
    if (--budget < 0 || !table->HasRoom()) {
      ++skipped;
      *refused = true;
      return nullptr;
    }
    auto pushed = lru.Push(key);
    if (pushed.status == agents::proto::utils::kEvicted) map.erase(pushed.evicted);
    auto node = std::make_shared<lookup::Node>();
    map[key] = node;
    *is_new = true;
    return node;
  }

  // What a waiter needs: the key's node and the wait limit of the cycle that
  // asked.
  struct Asked {
    NodePtr node;
    core::SteadyTime until;
    std::shared_ptr<Late> late;
  };

  // The node of a key (requested when new), or an error for a refused key.
  core::Result<Asked> ask(const std::string& key) {
    bool is_new = false, refused = false;
    Asked a;
    {
      std::lock_guard lk(table->Mu());
      if (table->ClosedLocked()) return core::ErrClosed();
      a.node = nodeFor(key, &is_new, &refused);
      a.until = wait_until;
      a.late = late;
      // Skipped for this cycle once (counted then), skipped for the rest of
      // it, even with its answer in: a statement goes out whole or not at
      // all, never some of its values while it counts as skipped.
      if (a.node && !is_new && late->any.load(std::memory_order_acquire)) {
        std::lock_guard late_lk(late->mu);
        if (late->keys.count(key) != 0) return statements::ErrTooManyNewIDs();
      }
    }
    if (refused) return statements::ErrTooManyNewIDs();
    if (is_new) table->Request(key, a.node);
    return a;
  }
};

namespace {

// Waits for the node's answer until the cycle's limit; a key still
// unanswered then is skipped for this cycle (counted once) and keeps its
// node, so its answer serves a later cycle.
std::optional<core::Error> await(const std::string& key, const QueryIDProvider::Impl::Asked& a) {
  if (a.until == core::SteadyTime::max()) {
    a.node->ready->Wait();
    return std::nullopt;
  }
  if (a.node->ready->WaitUntil(a.until)) return std::nullopt;
  std::lock_guard lk(a.late->mu);
  a.late->keys.insert(key);
  a.late->any.store(true, std::memory_order_release);
  return statements::ErrTooManyNewIDs();
}

}  // namespace

QueryIDProvider::QueryIDProvider(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QueryIDProvider::~QueryIDProvider() { Close(); }

core::Result<std::unique_ptr<QueryIDProvider>> QueryIDProvider::New(sqlgate::DB db,
                                                                    statements::Catalogue& catalogue,
                                                                    QueryIDProviderOptions options) {
  using statements::StatementType;
  auto text = catalogue.ServerQuery(db, options.use_pk ? StatementType::kStatementTextByPK
                                                       : StatementType::kStatementTextByMD5);
  if (!text) return text.error();
  QueryIDTexts texts{*text, ""};
  auto warm = catalogue.ServerQuery(db, options.use_pk ? StatementType::kWarmupByPK
                                                       : StatementType::kWarmupByMD5);
  if (!warm) {
    logging::Warnln("newQueryIDProvider: warm-up query unavailable:", warm.error().text());
  } else if (warm->empty()) {
    logging::Warnln("newQueryIDProvider: warm-up query unavailable:", "empty text");
  } else {
    texts.warmup_query = *warm;
  }
  return NewWithTexts(std::move(db), std::move(texts), std::move(options));
}

core::Result<std::unique_ptr<QueryIDProvider>> QueryIDProvider::NewWithTexts(
    sqlgate::DB db, QueryIDTexts texts, QueryIDProviderOptions options) {
  // The list refuses a capacity of 0, and a capacity beyond its index type
  // cannot be honoured: refuse both here with a clear error.
  if (options.capacity < 1 || options.capacity >= static_cast<int64_t>(agents::proto::utils::kNoIdx)) {
    return core::Error(core::Sprintf("query id provider: invalid capacity %d", options.capacity));
  }
  if (texts.text_query.empty()) return core::Error("query id provider: no statement text query");
  std::string warm = texts.warmup_query;
  auto p = std::unique_ptr<QueryIDProvider>(
      new QueryIDProvider(std::make_unique<Impl>(std::move(db), std::move(texts), std::move(options))));
  if (!warm.empty()) {
    auto [c, err] = p->impl_->warmup();
    p->warmup_ = c;
    if (err) {
      logging::Warnf("IdProvider warmup: %d rows fetched, %d valid, %d nodes, %d notify failures. Error: %v",
                     c.fetched, c.valid, c.nodes, c.notify_failures, err->text());
    } else {
      logging::Printf("IdProvider warmup: %d rows fetched, %d valid, %d nodes, %d notify failures",
                      c.fetched, c.valid, c.nodes, c.notify_failures);
    }
  }
  return p;
}

void QueryIDProvider::Close() {
  if (impl_) impl_->table->Close();
}

Waiter QueryIDProvider::ID(const std::string& key) {
  auto asked = impl_->ask(key);
  if (!asked) return lookup::FailedWaiter(asked.error());
  // Answered already, as most keys of every cycle are: no limit to keep.
  if (asked->node->ready->IsSet()) return lookup::WaiterOf(std::move(asked->node));
  return [key, a = std::move(*asked)]() -> core::Result<std::string> {
    if (auto err = await(key, a)) return *err;
    if (a.node->err) return *a.node->err;
    return a.node->id;
  };
}

IdVerbWaiter QueryIDProvider::IdAndVerb(const std::string& key) {
  auto asked = impl_->ask(key);
  if (!asked) {
    return [err = asked.error()]() -> core::Result<IdVerb> { return err; };
  }
  if (asked->node->ready->IsSet()) {
    return [n = std::move(asked->node)]() -> core::Result<IdVerb> {
      if (n->err) return *n->err;
      return IdVerb{n->id, n->verb};
    };
  }
  return [key, a = std::move(*asked)]() -> core::Result<IdVerb> {
    if (auto err = await(key, a)) return *err;
    if (a.node->err) return *a.node->err;
    return IdVerb{a.node->id, a.node->verb};
  };
}

void QueryIDProvider::StartCycleWithBudget(int64_t budget, core::Duration wait) {
  std::lock_guard lk(impl_->table->Mu());
  impl_->budget = budget;
  impl_->skipped = 0;
  impl_->wait_until = core::AddSaturating(std::chrono::steady_clock::now(), wait);
  impl_->late = std::make_shared<Impl::Late>();
  auto& map = impl_->table->Map();
  for (const auto& key : impl_->table->TakePassingLocked()) {
    auto it = map.find(key);
    if (it != map.end() && it->second->passing) {
      map.erase(it);
      impl_->lru.Evict(key);
    }
  }
  const core::SteadyTime now = impl_->clock->Steady();
  for (auto it = impl_->no_row_at.begin(); it != impl_->no_row_at.end();) {
    if (now - it->second < kNoRowRetry) {
      ++it;
      continue;
    }
    // A key evicted since, or asked again and answered, is left as it is.
    auto node = map.find(it->first);
    if (node != map.end() && node->second->ready->IsSet() && node->second->err &&
        keptForAWhile(*node->second->err)) {
      map.erase(node);
      impl_->lru.Evict(it->first);
    }
    it = impl_->no_row_at.erase(it);
  }
}

int64_t QueryIDProvider::Skipped() const {
  std::lock_guard lk(impl_->table->Mu());
  std::lock_guard late_lk(impl_->late->mu);
  return impl_->skipped + static_cast<int64_t>(impl_->late->keys.size());
}

int64_t QueryIDProvider::LookupsStarted() const { return impl_->table->Started(); }

QueryIDProviderStats QueryIDProvider::GetStats() const {
  QueryIDProviderStats s;
  std::lock_guard lk(impl_->table->Mu());
  std::map<std::string, int64_t> per_id;
  std::set<int64_t> users, dbs, queries;
  std::set<std::pair<int64_t, int64_t>> user_dbs, user_queries, db_queries;
  for (const auto& [key, node] : impl_->table->Map()) {
    ++s.uniqueUserDbQueries;
    // A node still being looked up counts under the empty id.
    if (node->err) {
      ++s.errors;
    } else {
      ++per_id[node->id];
    }
    auto parts = core::Split(key, ",");
    if (parts.size() != 3) continue;
    auto u = parseKeyPart(parts[0]), d = parseKeyPart(parts[1]), q = parseKeyPart(parts[2]);
    if (!u || !d || !q) continue;
    users.insert(*u);
    dbs.insert(*d);
    queries.insert(*q);
    user_dbs.insert({*u, *d});
    user_queries.insert({*u, *q});
    db_queries.insert({*d, *q});
  }
  s.uniqueUserDbs = static_cast<int64_t>(user_dbs.size());
  s.uniqueUserQueries = static_cast<int64_t>(user_queries.size());
  s.uniqueDbQueries = static_cast<int64_t>(db_queries.size());
  s.uniqueUsers = static_cast<int64_t>(users.size());
  s.uniqueDbs = static_cast<int64_t>(dbs.size());
  s.uniqueQueries = static_cast<int64_t>(queries.size());
  s.uniqueKtrids = static_cast<int64_t>(per_id.size());
  for (const auto& [id, n] : per_id) {
    if (n > s.mostCommonQIDCardinality) {
      s.mostCommonQID = id;
      s.mostCommonQIDCardinality = n;
    }
  }
  return s;
}

}  // namespace agents::ri_rizar_oreruru::querymetrics
