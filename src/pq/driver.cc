// driver.cc: registration with the generic SQL layer.
#include "pq/driver.h"

#include <mutex>

#include "pq/connect.h"
#include "pq/settings.h"

namespace pq {

// Offers the client to the generic SQL layer as a driver. Opening and checking a data source both
// resolve it through NewConnector, but only opening goes on to dial the server.
core::Result<std::unique_ptr<sql::DriverConn>> Driver::Open(std::string_view dsn) {
  auto cn = DialOpen(NewDefaultDialer(), dsn);
  if (!cn) return cn.error();
  return std::unique_ptr<sql::DriverConn>(std::move(*cn));
}

core::Status Driver::CheckDataSource(std::string_view dsn) {
  auto c = NewConnector(dsn);
  if (!c) return c.error();
  return core::Ok();
}

void RegisterDriver() {
  static std::once_flag once;
  std::call_once(once, [] { (void)sql::Register("postgres", std::make_shared<Driver>()); });
}

}  // namespace pq
