// flags.h: SqlDigestFlags, the digester's 32-bit option set (dialect, quoting,
// stripping, truncation and comment handling), and its text form.
#pragma once

#include <cstdint>
#include <string>

namespace core::digest {

using SqlDigestFlags = uint32_t;

// The bit names are the ones the rest of the system uses in configuration and
// logs, so they keep their spelling here. Bit 0x1 and bits above 0x400000 are
// unused.
struct Flag {
  static constexpr SqlDigestFlags mysql = 0x2;
  static constexpr SqlDigestFlags pgsql = 0x4;
  static constexpr SqlDigestFlags mssql = 0x8;
  static constexpr SqlDigestFlags ansi_quotes = 0x10;
  static constexpr SqlDigestFlags strip_select_columns = 0x20;
  static constexpr SqlDigestFlags strip_select_columns_ontruncate = 0x40;
  static constexpr SqlDigestFlags strip_update_columns = 0x80;
  static constexpr SqlDigestFlags strip_update_columns_ontruncate = 0x100;
  static constexpr SqlDigestFlags strip_insert_columns = 0x200;
  static constexpr SqlDigestFlags digestNormalizeTagNames = 0x400;
  static constexpr SqlDigestFlags digestNormalizeTagValues = 0x800;
  static constexpr SqlDigestFlags digestCollectComments = 0x1000;
  static constexpr SqlDigestFlags digestAllNulls = 0x2000;
  static constexpr SqlDigestFlags digestParameterPlaceholders = 0x4000;
  static constexpr SqlDigestFlags spare_hex = 0x8000;
  static constexpr SqlDigestFlags digestNoTruncation = 0x10000;
  static constexpr SqlDigestFlags truncate_multi_stmt = 0x20000;
  static constexpr SqlDigestFlags strip_select_tables_always = 0x40000;
  static constexpr SqlDigestFlags strip_select_tables_ontruncate = 0x80000;
  static constexpr SqlDigestFlags digestStripConditions = 0x100000;
  static constexpr SqlDigestFlags digestStripConditionsOnTruncate = 0x200000;
  static constexpr SqlDigestFlags strip_case_always = 0x400000;

  // Every bit the digester reads.
  static constexpr SqlDigestFlags kAll = 0x7FFFFE;
};

// The names of the set bits among the fourteen that have a name, joined with
// " | " in a fixed order; "" when none of them is set.
std::string SqlDigestFlagsString(SqlDigestFlags flags);

}  // namespace core::digest
