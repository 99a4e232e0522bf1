// driver.h: the client as the generic SQL layer's driver "postgres".
#pragma once

#include <memory>
#include <string_view>

#include "sql/driver.h"

namespace pq {

class Driver : public sql::Driver {
 public:
  // A new connection: settings resolved afresh (environment included), the
  // default dialer, a context that never ends.
  core::Result<std::unique_ptr<sql::DriverConn>> Open(std::string_view dsn) override;
  // Refuses a data source whose settings do not resolve, before any connection.
  core::Status CheckDataSource(std::string_view dsn) override;
};

// Registers the driver under "postgres" once (later calls do nothing).
void RegisterDriver();

}  // namespace pq
