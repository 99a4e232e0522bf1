// oid.h: PostgreSQL type OIDs and the names of the built-in types.
#pragma once

#include <cstdint>
#include <string_view>

namespace pq::oid {

using Oid = uint32_t;

// The OIDs the client's codecs and column questions name.
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kChar = 18;
inline constexpr Oid kName = 19;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kJson = 114;
inline constexpr Oid kFloat4 = 700;
inline constexpr Oid kFloat8 = 701;
inline constexpr Oid kUnknown = 705;
inline constexpr Oid kBpchar = 1042;
inline constexpr Oid kVarchar = 1043;
inline constexpr Oid kDate = 1082;
inline constexpr Oid kTime = 1083;
inline constexpr Oid kTimestamp = 1114;
inline constexpr Oid kTimestamptz = 1184;
inline constexpr Oid kNumericArray = 1231;
inline constexpr Oid kTimetz = 1266;
inline constexpr Oid kNumeric = 1700;
inline constexpr Oid kUUID = 2950;
inline constexpr Oid kJsonb = 3802;

// The catalogue name of a built-in type in upper case, array types with their
// leading underscore (23 "INT4", 1007 "_INT4"); "" for an OID not in the table.
std::string_view TypeName(Oid oid);

// Every (OID, name) of the table in OID order, for tests and tools.
struct TypeEntry {
  Oid oid;
  std::string_view name;
};
const TypeEntry* BuiltinTypes(size_t* count);

}  // namespace pq::oid
