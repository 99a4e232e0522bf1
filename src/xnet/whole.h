// whole.h: one HTTP exchange whose answer is read whole into memory under a
// bound, for the small API and credential clients that parse a complete body.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"
#include "xnet/http.h"
#include "xnet/transport.h"

namespace xnet {

struct WholeAnswer {
  int status = 0;
  std::string status_text;  // "200 OK"
  Header header;
  std::string body;
};

// Sends the request (already carrying its headers and body) and reads the
// whole answer, failing once the body exceeds max_body: a broken or hostile
// endpoint must not make the agent buffer without bound. Transport failures
// are errors; every status is an answer. The connection is given back on
// every path.
core::Result<WholeAnswer> FetchWhole(const Client& http, Request req, size_t max_body);

}  // namespace xnet
