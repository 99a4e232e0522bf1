// server.cc: version, function and column questions to the server.
#include "agents/ri-rizar-oreruru/statements/server.h"

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "core/ascii.h"
#include "core/format.h"
#include "log/log.h"
#include "pq/error.h"
#include "sql/sql.h"

namespace agents::ri_rizar_oreruru::statements {

bool IsDefiniteRefusal(const core::Error& err) {
  const std::string& c = err.code();
  return c == "42703" || c == "42883" || c == "42P01" || c == "42501";
}

bool IsPassingFailure(const core::Error& err) {
  // The server sent its row; it only does not fit what the caller reads.
  if (err.Is(sql::ErrScanMismatch())) return false;
  const auto* e = err.As<pq::Error>();
  if (e == nullptr || e->Fatal()) return true;
  const std::string& code = e->Code.str();
  for (const char* passing : {"08", "40", "53", "57", "58"}) {
    if (code.starts_with(passing)) return true;
  }
  return code == "55P03";
}

bool IsTextConversionError(const core::Error& err) {
  const std::string& c = err.code();
  return c == "22021" || c == "22P05";
}

core::Result<core::version::Version> DbVersion(sqlgate::DB& db) {
  std::string text;
  if (auto st = db.QueryRow(QueryPrefix() + "show server_version").Scan(&text); !st) {
    return st.error();
  }
  auto cut = text.find_first_of(" \t\n");
  if (cut != std::string::npos) text.resize(cut);
  return core::version::NewGeneric(text);
}

namespace {
bool plainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}
}  // namespace

core::Result<PgProcInfo> ProbePgProc(sqlgate::DB& db, std::string_view name) {
  // The name goes into the statement's text: only catalogue constants come
  // here, and anything else is refused rather than quoted.
  if (!plainIdentifier(name)) {
    return core::Error(core::Sprintf("function name %q is not a plain identifier", name));
  }
  sql::NullString names;
  auto st = db.QueryRow(QueryPrefix() + "SELECT proargnames FROM pg_proc WHERE proname = '" +
                        std::string(name) + "' LIMIT 1")
                .Scan(&names);
  if (!st) {
    if (st.error().Is(sql::ErrNoRows())) {
      logging::Printf("function %s not found", name);
      return PgProcInfo{};
    }
    logging::Warnf("error checking function %s: %s", name, st.error().text());
    return st.error();
  }
  return PgProcInfo{true, names.String, names.Valid};
}

size_t CountArgNames(const PgProcInfo& info) {
  if (!info.arg_names_valid) return 0;
  std::string_view s = info.arg_names;
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  // As a split on ',' counts: the empty list still gives one (empty) name.
  size_t n = 1;
  for (char c : s) n += c == ',';
  return n;
}

std::string ParamString(unsigned n) {
  std::string s;
  for (unsigned i = 1; i <= n; ++i) {
    if (i > 1) s += ',';
    s += core::Sprintf("$%d", i);
  }
  return s;
}

}  // namespace agents::ri_rizar_oreruru::statements
