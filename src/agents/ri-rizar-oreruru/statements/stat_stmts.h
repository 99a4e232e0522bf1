// stat_stmts.h: the start-up check that decides whether query metrics can be
// read from pg_stat_statements at all, with the message the user sees when not.
#pragma once

#include <string>

#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::statements {

// Where the user-facing messages point; the page paths are appended.
inline constexpr char kDocsBase[] = "https://docs.quorvantide.com";

struct StatStmtsCheck {
  bool ok = false;
  std::string message;  // empty when ok
};

// Never fails itself: a false result carries the message for the user. A
// check that could not be run (a statement timed out, the connection lost)
// passes: it is no answer, and the query-metrics reads try again.
StatStmtsCheck CanGetStatStmts(sqlgate::DB& db);

}  // namespace agents::ri_rizar_oreruru::statements
