// types.cc: the table of built-in type names, by OID.
#include <algorithm>

#include "pq/oid/oid.h"

namespace pq::oid {

namespace {

// Sorted by OID (TypeName searches it). Names are those of PostgreSQL 15's
// catalogue; the types only older servers have (ABSTIME, RELTIME, TINTERVAL,
// OPAQUE) keep their old names so their columns still get one. 210 named the
// old smgr type before it became the array of pg_type; a PostgreSQL 15 column
// of OID 210 is _PG_TYPE, so that is the name given.
constexpr TypeEntry kTypes[] = {
    {16, "BOOL"}, {17, "BYTEA"}, {18, "CHAR"}, {19, "NAME"}, {20, "INT8"}, {21, "INT2"},
    {22, "INT2VECTOR"}, {23, "INT4"}, {24, "REGPROC"}, {25, "TEXT"}, {26, "OID"}, {27, "TID"},
    {28, "XID"}, {29, "CID"}, {30, "OIDVECTOR"}, {32, "PG_DDL_COMMAND"}, {71, "PG_TYPE"},
    {75, "PG_ATTRIBUTE"}, {81, "PG_PROC"}, {83, "PG_CLASS"}, {114, "JSON"}, {142, "XML"},
    {143, "_XML"}, {194, "PG_NODE_TREE"}, {199, "_JSON"}, {210, "_PG_TYPE"},
    {325, "INDEX_AM_HANDLER"}, {600, "POINT"}, {601, "LSEG"}, {602, "PATH"}, {603, "BOX"},
    {604, "POLYGON"}, {628, "LINE"}, {629, "_LINE"}, {650, "CIDR"}, {651, "_CIDR"},
    {700, "FLOAT4"}, {701, "FLOAT8"}, {702, "ABSTIME"}, {703, "RELTIME"}, {704, "TINTERVAL"},
    {705, "UNKNOWN"}, {718, "CIRCLE"}, {719, "_CIRCLE"}, {790, "MONEY"}, {791, "_MONEY"},
    {829, "MACADDR"}, {869, "INET"}, {1000, "_BOOL"}, {1001, "_BYTEA"}, {1002, "_CHAR"},
    {1003, "_NAME"}, {1005, "_INT2"}, {1006, "_INT2VECTOR"}, {1007, "_INT4"},
    {1008, "_REGPROC"}, {1009, "_TEXT"}, {1010, "_TID"}, {1011, "_XID"}, {1012, "_CID"},
    {1013, "_OIDVECTOR"}, {1014, "_BPCHAR"}, {1015, "_VARCHAR"}, {1016, "_INT8"},
    {1017, "_POINT"}, {1018, "_LSEG"}, {1019, "_PATH"}, {1020, "_BOX"}, {1021, "_FLOAT4"},
    {1022, "_FLOAT8"}, {1023, "_ABSTIME"}, {1024, "_RELTIME"}, {1025, "_TINTERVAL"},
    {1027, "_POLYGON"}, {1028, "_OID"}, {1033, "ACLITEM"}, {1034, "_ACLITEM"},
    {1040, "_MACADDR"}, {1041, "_INET"}, {1042, "BPCHAR"}, {1043, "VARCHAR"}, {1082, "DATE"},
    {1083, "TIME"}, {1114, "TIMESTAMP"}, {1115, "_TIMESTAMP"}, {1182, "_DATE"},
    {1183, "_TIME"}, {1184, "TIMESTAMPTZ"}, {1185, "_TIMESTAMPTZ"}, {1186, "INTERVAL"},
    {1187, "_INTERVAL"}, {1231, "_NUMERIC"}, {1248, "PG_DATABASE"}, {1263, "_CSTRING"},
    {1266, "TIMETZ"}, {1270, "_TIMETZ"}, {1560, "BIT"}, {1561, "_BIT"}, {1562, "VARBIT"},
    {1563, "_VARBIT"}, {1700, "NUMERIC"}, {1790, "REFCURSOR"}, {2201, "_REFCURSOR"},
    {2202, "REGPROCEDURE"}, {2203, "REGOPER"}, {2204, "REGOPERATOR"}, {2205, "REGCLASS"},
    {2206, "REGTYPE"}, {2207, "_REGPROCEDURE"}, {2208, "_REGOPER"}, {2209, "_REGOPERATOR"},
    {2210, "_REGCLASS"}, {2211, "_REGTYPE"}, {2249, "RECORD"}, {2275, "CSTRING"},
    {2276, "ANY"}, {2277, "ANYARRAY"}, {2278, "VOID"}, {2279, "TRIGGER"},
    {2280, "LANGUAGE_HANDLER"}, {2281, "INTERNAL"}, {2282, "OPAQUE"}, {2283, "ANYELEMENT"},
    {2287, "_RECORD"}, {2776, "ANYNONARRAY"}, {2842, "PG_AUTHID"}, {2843, "PG_AUTH_MEMBERS"},
    {2949, "_TXID_SNAPSHOT"}, {2950, "UUID"}, {2951, "_UUID"}, {2970, "TXID_SNAPSHOT"},
    {3115, "FDW_HANDLER"}, {3220, "PG_LSN"}, {3221, "_PG_LSN"}, {3310, "TSM_HANDLER"},
    {3500, "ANYENUM"}, {3614, "TSVECTOR"}, {3615, "TSQUERY"}, {3642, "GTSVECTOR"},
    {3643, "_TSVECTOR"}, {3644, "_GTSVECTOR"}, {3645, "_TSQUERY"}, {3734, "REGCONFIG"},
    {3735, "_REGCONFIG"}, {3769, "REGDICTIONARY"}, {3770, "_REGDICTIONARY"}, {3802, "JSONB"},
    {3807, "_JSONB"}, {3831, "ANYRANGE"}, {3838, "EVENT_TRIGGER"}, {3904, "INT4RANGE"},
    {3905, "_INT4RANGE"}, {3906, "NUMRANGE"}, {3907, "_NUMRANGE"}, {3908, "TSRANGE"},
    {3909, "_TSRANGE"}, {3910, "TSTZRANGE"}, {3911, "_TSTZRANGE"}, {3912, "DATERANGE"},
    {3913, "_DATERANGE"}, {3926, "INT8RANGE"}, {3927, "_INT8RANGE"}, {4066, "PG_SHSECLABEL"},
    {4089, "REGNAMESPACE"}, {4090, "_REGNAMESPACE"}, {4096, "REGROLE"}, {4097, "_REGROLE"},
};

}  // namespace

// Looks the OID up by binary search in kTypes, so a call costs about eight comparisons and
// allocates nothing. The search holds only while the table stays in ascending OID order: a new
// entry put in the wrong place compiles without complaint, but lookups of it or of its neighbours
// can then miss and give an empty name.
std::string_view TypeName(Oid oid) {
  // Finds the first entry whose OID is not less than the one asked for. The comparator takes an
  // entry and a bare OID, in the order lower_bound passes them, so no TypeEntry has to be built
  // for the key. For 23 it stops at {23, "INT4"}; for 31, which is absent, it stops at {32,
  // "PG_DDL_COMMAND"}.
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), oid,
                             [](const TypeEntry& e, Oid o) { return e.oid < o; });
  // The end test has to come first, because the end iterator must not be dereferenced: any OID
  // above 4097, the last entry, lands there. The second test turns down a mere neighbour, so 31
  // gives an empty view and not the name of 32.
  if (it == std::end(kTypes) || it->oid != oid) return {};
  // The view points at a string literal, so it stays valid for the life of the process.
  return it->name;
}

// Writes through count unconditionally, so it must not be null. The table has no end marker; the
// caller walks indexes 0 to *count - 1.
const TypeEntry* BuiltinTypes(size_t* count) {
  *count = std::size(kTypes);
  // Points at the static table itself, not a copy: the caller must not free it.
  return kTypes;
}

}  // namespace pq::oid
