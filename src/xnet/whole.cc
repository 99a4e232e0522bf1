// whole.cc: one HTTP exchange with its answer read whole under a bound.
#include "xnet/whole.h"

namespace xnet {

core::Result<WholeAnswer> FetchWhole(const Client& http, Request req, size_t max_body) {
  auto resp = http.Do(std::move(req));
  if (!resp) return resp.error();
  WholeAnswer a;
  a.status = (*resp)->status_code;
  a.status_text = (*resp)->status;
  a.header = (*resp)->header;
  auto body = (*resp)->ReadAll(max_body);
  (*resp)->Close();
  if (!body) return body.error();
  a.body = std::move(*body);
  return a;
}

}  // namespace xnet
