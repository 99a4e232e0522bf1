// types.h: the statement types of the catalogue, their display names and the
// package's sentinel errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace agents::ri_rizar_oreruru::statements {

enum class StatementType : uint8_t {
  kStatementsByPK = 0,
  kStatementsByMD5 = 1,
  kGroupedStatementsByMD5 = 2,
  kStatementTextByPK = 3,
  kStatementTextByMD5 = 4,
  kActivity = 5,
  kWarmupByPK = 6,
  kWarmupByMD5 = 7,
};
inline constexpr int kStatementTypeCount = 8;

// The display name ("statements by PK", ...); "statement type %d" for a value
// outside the catalogue.
std::string String(StatementType t);
void FormatValue(core::FmtState& st, StatementType t);
inline const char* FormatTypeName(const StatementType*) { return "statements.statementType"; }

// "database version not supported": the type has no SQL on this server (a
// lasting answer, cached for the process).
const core::Error& ErrDatabaseVersionNotSupported();
// "not found": a statement text that the id providers could not find.
const core::Error& ErrNotFound();
// "number of new IDs exceeds requestChSize".
const core::Error& ErrTooManyNewIDs();

// One direct SQL variant: used when `has_column` is a column of the entry's
// table and the text runs.
struct DbStatement {
  std::string has_column;
  std::string name;  // the lowest server version it is meant for, or "default"
  std::string text;  // may hold "{TT_MULT}"
};

// One catalogue entry.
struct StatementInfo {
  std::string func_name;        // helper function serving the type; empty: none
  std::string func_test_query;  // must run before the helper is used
  unsigned func_args = 0;
  unsigned func_res_wid = 0;
  // Bound as untyped text parameters, so the server infers their types.
  std::vector<std::string> check_args;
  std::string query_table;        // whose columns gate the variants
  std::string query_unless_func;  // its presence forbids the variants
  std::vector<DbStatement> versions;
};

// The catalogue entry of a type; nullptr outside the catalogue.
const StatementInfo* Lookup(StatementType t);

}  // namespace agents::ri_rizar_oreruru::statements
