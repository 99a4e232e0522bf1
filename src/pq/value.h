// value.h: converting between the SQL layer's values and PostgreSQL's text and
// binary value formats, COPY text fields, timestamps, and the column type
// answers of a result.
//
// Decoders read values the server sent and treat them as hostile: a value that
// does not have its type's shape fails with an error (raised as a pq::Failure,
// which the row reader's boundary returns while keeping the connection), never
// with a read outside the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "pq/field_desc.h"
#include "pq/param_status.h"
#include "sql/driver.h"
#include "sql/null.h"
#include "sql/time.h"

namespace pq {

// The nullable timestamp scan target (the layer's own).
using NullTime = sql::NullTime;

// Decodes one non-null field into *out (text or bytes reuse the slot's
// storage). format 0 is text, 1 binary. Raises on a malformed value.
void Decode(const ParameterStatus& ps, std::string_view bytes, uint32_t oid, int format,
            sql::Value* out);

// Appends the text form of a parameter for a parameter of type param_oid
// (bytea-encoded for OID 17). Null parameters are sent as length -1 by the
// caller and never arrive here.
void Encode(const ParameterStatus& ps, const sql::Value& v, uint32_t param_oid, std::string* out);
// Appends a parameter for the binary-parameters mode: bytes unchanged, every
// other value as Encode gives it for OID 705 (never bytea-encoded).
void BinaryEncode(const ParameterStatus& ps, const sql::Value& v, std::string* out);

// Appends one field of a COPY text row (null is \N).
void AppendEncodedText(const ParameterStatus& ps, std::string* buf, const sql::Value& v);
// Appends text with the COPY escapes for tab, newline, carriage return and
// backslash.
void AppendEscapedText(std::string* buf, std::string_view text);

// Bytea text of either form ("\x..." hexadecimal or the escape form).
core::Result<sql::Bytes> ParseBytea(std::string_view s);
// Appends bytea text: hexadecimal from server version 9.0 on, else (also
// while the version is unknown, 0) the escape form.
void EncodeBytea(int64_t server_version, std::string_view data, std::string* out);

// The server's ISO timestamp text (date, timestamp or timestamptz output).
// With a location, a value whose offset is the location's offset at that
// instant is expressed in it; otherwise in the shared fixed-offset zone.
core::Result<sql::Time> ParseTimestamp(const sql::Location* loc, std::string_view s);
// The timestamp text PostgreSQL reads: "2021-03-30 12:34:56.5+02:00", "... BC".
std::string FormatTimestamp(const sql::Time& t);
void AppendTimestamp(std::string* out, const sql::Time& t);

// The process-wide fixed-offset zone (no name) of an offset in seconds.
const sql::Location* GetLocation(int32_t offset_seconds);

// Column type answers from a column's description.
sql::ScanType ColumnScanType(const FieldDesc& fd);
std::string ColumnTypeName(const FieldDesc& fd);
std::optional<int64_t> ColumnLength(const FieldDesc& fd);
std::optional<std::pair<int64_t, int64_t>> ColumnPrecisionScale(const FieldDesc& fd);

}  // namespace pq
