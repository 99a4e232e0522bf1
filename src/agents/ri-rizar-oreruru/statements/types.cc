// types.cc: statement type names and the package's sentinels.
#include "agents/ri-rizar-oreruru/statements/types.h"

#include <array>

namespace agents::ri_rizar_oreruru::statements {

namespace {
// Indexed by the enum's numeric value, so the order must follow StatementType: kActivity is 5 and
// picks "activity". A name left out still compiles, but leaves a null pointer at the end that
// String would read.
constexpr std::array<const char*, kStatementTypeCount> kStatementTypeNames = {
    "statements by PK",     "statements by MD5",     "grouped statements by MD5",
    "statement text by PK", "statement text by MD5", "activity",
    "warmup by PK",         "warmup by MD5",
};
}  // namespace

std::string String(StatementType t) {
  // The underlying type is unsigned, so one upper bound is enough: 8 falls through to "statement
  // type 8".
  auto i = static_cast<size_t>(t);
  if (i < kStatementTypeNames.size()) return kStatementTypeNames[i];
  return core::Sprintf("statement type %d", static_cast<int>(t));
}

void FormatValue(core::FmtState& st, StatementType t) { st.Value(String(t)); }

const core::Error& ErrDatabaseVersionNotSupported() {
  // Built on the first call, then the same object is returned each time.
  static const core::Error e = core::Error::Sentinel("database version not supported");
  return e;
}
const core::Error& ErrNotFound() {
  static const core::Error e = core::Error::Sentinel("not found");
  return e;
}
const core::Error& ErrTooManyNewIDs() {
  static const core::Error e = core::Error::Sentinel("number of new IDs exceeds requestChSize");
  return e;
}

}  // namespace agents::ri_rizar_oreruru::statements
