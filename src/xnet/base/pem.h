// pem.h: reading PEM certificates into an OpenSSL certificate store: the one
// loader behind the HTTP transport's root sets and the PostgreSQL client's
// sslrootcert.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

typedef struct x509_store_st X509_STORE;

namespace xnet::base {

// Adds every certificate of a PEM text to the store; returns how many were
// added (a certificate already present, as the same root in two files, is no
// fault and is not counted). Text between certificates is skipped. Each
// certificate's lazily computed fields are filled here, so a store built
// before it is shared is never written by a handshake (see pem.cc).
int AddPEMCertificates(X509_STORE* store, std::string_view pem);

// The same for a file. An error that carries the errno (code "ENOENT", ...)
// when the file cannot be opened; its text is "open PATH: <reason>".
core::Result<int> AddPEMFile(X509_STORE* store, const std::string& path);

}  // namespace xnet::base
