// tls.h: TLS for one connection, by sslmode, layered over the client's own
// stream object (an OpenSSL BIO whose reads and writes call the NetConn), so
// that any registered dialer's stream can carry TLS.
#pragma once

#include "core/netconn.h"
#include "core/result.h"
#include "pq/dial.h"
#include "pq/settings.h"

namespace pq {

// The sslmode setting: "" and "require" need TLS without checks (unless a CA
// file is given), "verify-ca" checks the chain, "verify-full" the chain and
// the host name, "disable" sends no SSL request. Anything else fails with the
// unsupported-sslmode error.
core::Status CheckSSLMode(const Values& o);

// Sends the SSL request over `c` and, when the server agrees, returns the TLS
// stream over it (the handshake done). Requires: sslmode is not "disable".
core::Result<NetConnPtr> NegotiateTLS(NetConnPtr c, const Values& o);

}  // namespace pq
