// null.h: nullable scan targets and parameters, and the Scanner hook for a
// caller's own target types.
//
//   sql::NullString name;
//   rows.Scan(&name);  if (name.Valid) use(name.String);
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "sql/driver.h"

namespace sql {

// A target type of the caller's own: receives the column's value as it came
// from the driver (for Rows, valid only during the call).
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual core::Status Scan(const Value& v) = 0;
};

// Each nullable target takes NULL as Valid = false (the value part then holds
// its zero), and anything else through the conversion of its plain type
// (convert.h), with Valid = true. As parameters, Value() gives NULL when not
// Valid.
struct NullString {
  std::string String;
  bool Valid = false;
  Value ToValue() const { return Valid ? Value(String) : Value(Null{}); }
};
struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
  Value ToValue() const { return Valid ? Value(Int64) : Value(Null{}); }
};
struct NullInt32 {
  int32_t Int32 = 0;
  bool Valid = false;
  Value ToValue() const { return Valid ? Value(int64_t{Int32}) : Value(Null{}); }
};
struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
  Value ToValue() const { return Valid ? Value(Float64) : Value(Null{}); }
};
struct NullBool {
  bool Bool = false;
  bool Valid = false;
  Value ToValue() const { return Valid ? Value(Bool) : Value(Null{}); }
};

// A nullable timestamp as the PostgreSQL client hands it over. Scanning never
// fails: a time value is taken with Valid = true; anything else (NULL, the
// bytes "infinity" of an infinite timestamp, a number, ...) leaves the zero
// time with Valid = false.
struct NullTime {
  sql::Time Time;
  bool Valid = false;

  core::Status Scan(const Value& v) {
    if (auto* t = std::get_if<sql::Time>(&v)) {
      Time = *t;
      Valid = true;
    } else {
      Time = sql::Time();
      Valid = false;
    }
    return core::Ok();
  }
  Value ToValue() const { return Valid ? Value(Time) : Value(Null{}); }
};

}  // namespace sql
