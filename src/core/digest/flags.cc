// flags.cc: the text form of SqlDigestFlags.
#include "core/digest/flags.h"

#include <utility>

namespace core::digest {

// Walks the table in its own order, not by bit value, so mysql (0x2) with mssql (0x8) gives "mssql
// | mysql". Bits without an entry, such as digestCollectComments, leave no trace: 0x1002 gives
// just "mysql", so different flag sets can share one text.
std::string SqlDigestFlagsString(SqlDigestFlags flags) {
  // Only these fourteen bits have a text; the order is part of the format.
  static constexpr std::pair<SqlDigestFlags, const char*> kNames[] = {
      {Flag::mssql, "mssql"},
      {Flag::mysql, "mysql"},
      {Flag::pgsql, "pgsql"},
      {Flag::ansi_quotes, "ansi_quotes"},
      {Flag::strip_select_columns, "strip_select_columns"},
      {Flag::strip_select_columns_ontruncate, "strip_select_columns_ontruncate"},
      {Flag::strip_insert_columns, "strip_insert_columns"},
      {Flag::strip_update_columns, "strip_update_columns"},
      {Flag::strip_update_columns_ontruncate, "strip_update_columns_ontruncate"},
      {Flag::strip_select_tables_always, "strip_select_tables_always"},
      {Flag::strip_select_tables_ontruncate, "strip_select_tables_ontruncate"},
      {Flag::strip_case_always, "strip_case_always"},
      {Flag::truncate_multi_stmt, "truncate_multi_stmt"},
      {Flag::spare_hex, "spare_hex"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) == 0) continue;
    // The separator precedes every written name but the first, so a single named bit gives its
    // bare name.
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace core::digest
