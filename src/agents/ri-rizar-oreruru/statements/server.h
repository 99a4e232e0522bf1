// server.h: what the catalogue asks the server: its version, whether a
// function exists (and its argument names), a table's columns, and which
// failures are lasting answers rather than accidents of the moment.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/version/version.h"
#include "sqlgate/sqlgate.h"

namespace agents::ri_rizar_oreruru::statements {

// True for the server's definite "no": undefined column, function or table,
// or no privilege (42703, 42883, 42P01, 42501). Only these may be cached as
// "unsupported"; anything else (a timeout, a terminated backend, a lost
// connection) may pass, so the next call must ask again.
bool IsDefiniteRefusal(const core::Error& err);

// True when a failure says nothing of the statement asked, so that asking
// again later may be answered: no answer from the server at all (a lost or
// refused connection, a timeout), a connection-level (FATAL) refusal, a
// statement the server cut off (57: the statement timeout, a cancel, a
// shutdown), a connection lost mid-way (08), one it could not run for now
// (53: out of memory, disk full; 40: a deadlock or serialisation failure;
// 55P03: a lock not granted; 58: an I/O error). Every other error of the
// server is its answer to the statement, and so is a row that does not fit
// the scan (sql::ErrScanMismatch: another number of columns, a value of
// another type).
bool IsPassingFailure(const core::Error& err);

// True when the server ran the statement but could not give a text of some
// row in this database's encoding (22021 invalid byte sequence, 22P05
// untranslatable character). pg_stat_statements converts every entry's text,
// recorded in its own database's encoding (a SQL_ASCII database keeps any
// bytes), as it reads the view: one such entry fails every read of the texts
// until it leaves. The statement itself works here.
bool IsTextConversionError(const core::Error& err);

// "show server_version" (with the query prefix), cut at the first blank, tab
// or newline and parsed leniently ("13.4 (Debian 13.4-1)" gives 13.4.0).
core::Result<core::version::Version> DbVersion(sqlgate::DB& db);

struct PgProcInfo {
  bool found = false;
  std::string arg_names;        // an array literal such as {userid,dbid,queryid}
  bool arg_names_valid = false;  // false: proargnames is NULL
};

// Looks a function up by name in any schema. No row is found = false (logged
// at INFO "function %s not found"); a failed lookup is returned as the error
// (logged at WARN "error checking function %s: %s"), so that a transient
// failure is never mistaken for absence. Names must be plain identifiers.
core::Result<PgProcInfo> ProbePgProc(sqlgate::DB& db, std::string_view name);

// The number of names in an array literal of argument names; 0 for NULL.
size_t CountArgNames(const PgProcInfo& info);

// "$1,$2,...,$n"; empty for 0.
std::string ParamString(unsigned n);

}  // namespace agents::ri_rizar_oreruru::statements
