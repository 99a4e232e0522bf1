// selector.h: Catalogue, which finds once per process and per statement type
// the SQL text that serves the type on the connected server, and remembers it.
//
//   statements::Catalogue cat(host_id);
//   cat.SetEventsCh(events);                       // before the query tasks start
//   auto sql = cat.ServerQuery(db, StatementType::kStatementsByPK);
//   if (!sql && sql.error().Is(ErrDatabaseVersionNotSupported())) fall back...
//   else if (!sql) retry on the next tick...
//
// Only lasting answers are remembered: a chosen text, or "unsupported" after
// the server said no for good (undefined column, function or table, or no
// privilege). Any other failure of a probe returns its error and leaves
// nothing behind, so one timeout never downgrades a type for the process.
//
// The agent keeps one Catalogue for the process (made in main); tests make
// their own.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agents/ri-rizar-oreruru/statements/types.h"
#include "api-client/event_records.h"
#include "core/chan.h"
#include "core/clock.h"
#include "core/result.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::statements {

class Catalogue {
 public:
  // host_id: the `host-id` option, put into the outdated-functions event.
  explicit Catalogue(uint64_t host_id, const core::Clock& clock = core::RealClock());

  // The agent's events queue. A flag raised before it is set is reported by
  // the first later ServerQuery.
  void SetEventsCh(core::Chan<api_client::Event> events);

  // The SQL text (without the query prefix) that serves the type here.
  // ErrDatabaseVersionNotSupported: the type has no SQL on this server, for
  // the rest of the process. Any other error is passing: ask again later.
  core::Result<std::string> ServerQuery(sqlgate::DB& db, StatementType t);

  using QueryFunc = std::function<core::Result<std::string>(sqlgate::DB&)>;
  // A function bound to the type that calls ServerQuery with its handle. The
  // Catalogue must outlive it.
  QueryFunc ServerQueryFunc(StatementType t);

  // "1000" or "1000000" once the version was read; empty before.
  std::string TotalTimeMultiplier() const;
  bool HelperFunctionsOutdated() const;

 private:
  // Requires: mu_ held.
  core::Result<std::string> resolve(sqlgate::DB& db, StatementType t);
  core::Result<bool> probeDBFunction(sqlgate::DB& db, const std::string& name,
                                     const std::string& test, size_t expected);
  core::Result<std::set<std::string>> tableColumns(sqlgate::DB& db, const std::string& table);
  core::Result<std::string> cacheUnsupported(StatementType t);
  // The outdated-functions event when it is due (once per process, marked
  // sent here). Requires: mu_ held.
  std::optional<api_client::Event> takeOutdatedEvent();

  const uint64_t host_id_;
  const core::Clock* clock_;

  mutable std::mutex mu_;  // serialises every selection and its probes
  std::map<StatementType, std::string> statement_cache_;  // "" = unsupported
  std::map<std::string, std::set<std::string>> table_columns_cache_;
  std::string total_time_multiplier_;
  bool helper_functions_outdated_ = false;
  bool outdated_event_sent_ = false;
  std::optional<core::Chan<api_client::Event>> events_;
};

}  // namespace agents::ri_rizar_oreruru::statements
