// field_desc.h: one result column's type as a RowDescription reports it.
#pragma once

#include <cstdint>

namespace pq {

struct FieldDesc {
  uint32_t oid = 0;  // the type OID
  int64_t len = 0;   // the type size, read as unsigned 16-bit (-1 arrives as 65535)
  int32_t mod = 0;   // the type modifier
};

}  // namespace pq
