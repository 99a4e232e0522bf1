// exchange.h: the simple-protocol execute that query execution and the
// transaction commands share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "pq/conn.h"
#include "sql/driver.h"

namespace pq {

// What a statement's response reported, read to its ReadyForQuery.
struct ExecOutcome {
  std::optional<sql::ExecResult> result;
  std::string tag;
  std::optional<core::Error> err;
};

// Sends one Query message and reads the response to its ReadyForQuery: the
// last command's result and tag, or the server's error (kept, not raised).
// Requires: inside an operation's boundary.
ExecOutcome SimpleExec(Conn& cn, std::string_view q);

}  // namespace pq
