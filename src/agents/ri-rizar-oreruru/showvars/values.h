// values.h: the two server settings whose values other tasks need as numbers,
// connection-string settings without their passwords,
// read from SHOW ALL's texts.
//
//   auto bytes = ParseQuerySize("1kB");             // 1024; nullopt when not a size
//   auto ms = ParseLogMinDuration("250ms");          // 250; an error when it does not parse
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace agents::ri_rizar_oreruru::showvars {

// track_activity_query_size in bytes. Servers since 11 show it with a memory
// unit ("1kB"), older ones as a bare number of bytes; the units are
// PostgreSQL's (B, kB, MB, GB, TB, multiples of 1024). nullopt for anything
// else, including a value beyond 64 bits.
std::optional<uint64_t> ParseQuerySize(std::string_view value);

// The smallest query size the activity sampler trusts: the server's own
// lower bound, so every size a server can run with is taken (a server set to
// 100 cuts its texts at 99 bytes, and those must go out as cut, not as whole
// statements to explain); anything smaller cannot come from a server and
// leaves the previous value.
inline constexpr uint64_t kMinQuerySize = 100;

// log_min_duration_statement as SHOW prints it ("250ms", "1s", "1min", "1h",
// "1d") in whole milliseconds. The callers leave "-1" (off) and "0" (every
// statement) alone before asking. A text without a unit, an unknown unit or
// a negative span is an error.
core::Result<uint64_t> ParseLogMinDuration(std::string_view value);

// Settings whose value is a connection string (primary_conninfo, an
// extension's *_conninfo): a standby's may hold the replication password.
bool IsConninfoSetting(std::string_view name);

// The connection string with the value of every password (and of the client
// key's passphrase, sslpassword) shown as "xxxxx", in the key=value form
// (password=secret, password = 'a b\'c') and in the URL form
// (postgresql://user:secret@host, ?password=secret); everything else is
// kept as written. SHOW ALL reads it back in clear to the monitoring role, and
// from there it would go into log lines, events and the settings upload.
std::string MaskConninfoPassword(std::string_view conninfo);

}  // namespace agents::ri_rizar_oreruru::showvars
