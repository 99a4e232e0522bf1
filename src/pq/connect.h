// connect.h: opening a connection: dialling with the connect limit, TLS by
// sslmode, the start-up message and the authentication exchange.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "pq/conn.h"
#include "pq/settings.h"

namespace pq {

// The connect limit of the settings: none for an absent connect_timeout or
// "0"; "invalid value for parameter connect_timeout: ..." for a bad one.
core::Result<std::optional<core::Duration>> ConnectTimeout(const Values& o);

// Dials the settings' address with `dialer` under ctx, with the connect limit
// as the context's deadline (the default dialer asks the registry first).
// With a limit, the stream's deadline is set to it (covering TLS and start-up).
core::Result<NetConnPtr> DialConn(const core::Context& ctx, const std::shared_ptr<Dialer>& dialer,
                                  const Values& o);

// NewConnector, then a connection through `dialer` (the generic layer's Open
// uses the default dialer).
core::Result<std::unique_ptr<Conn>> DialOpen(std::shared_ptr<Dialer> dialer, std::string_view dsn);

}  // namespace pq
