// pem.h: reading PEM certificates into an OpenSSL certificate store: the one
// loader behind the HTTP transport's root sets and the PostgreSQL client's
// sslrootcert.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "xnet/base/ossl.h"

namespace xnet::base {

// Adds every certificate of a PEM text to the store; returns how many were
// added (a certificate already present, as the same root in two files, is no
// fault and is not counted). Text between certificates is skipped. Each
// certificate's lazily computed fields are filled here, so a store built
// before it is shared is never written by a handshake (see pem.cc).
int AddPEMCertificates(X509_STORE* store, std::string_view pem);

// The same for a file. An error that carries the errno (code "ENOENT", ...)
// when the file cannot be opened; its text is "open PATH: <reason>". What is
// not a plain file (a named pipe, a device, a folder) is not read: "PATH: not
// a plain file", Is core::ErrNotPlainFile.
core::Result<int> AddPEMFile(X509_STORE* store, const std::string& path);

// The reading of the two above with the parsing left to the caller, for one
// that keeps something other than the parsed certificate, or skips blocks
// whose bytes it has seen parse: `each` gets the bytes of each certificate
// block in turn, parses them (ParseCertificate) and returns false when they
// do not parse, which ends the reading there, as it ends the two above.
// Returns how many blocks `each` accepted.
int ForEachPEMCertificateBlock(std::string_view pem,
                               const std::function<bool(std::string_view der)>& each);
core::Result<int> ForEachPEMFileCertificateBlock(
    const std::string& path, const std::function<bool(std::string_view der)>& each);

// The certificate of a block's bytes, as reading PEM parses it (bytes after
// the certificate are ignored); null when they do not parse. Leaves the
// error queue as it found it.
X509Ptr ParseCertificate(std::string_view der);

// The bytes of the subject name of a certificate's bytes (bytes after the
// certificate ignored, as ParseCertificate ignores them), found by walking
// its outer DER structure without parsing the rest: a parse decodes the
// public key, most of its cost, which an index of names does not need.
// nullopt when the structure is not a certificate's in strict DER (an
// indefinite length, say, which the parse accepts): the caller then parses.
// A certificate whose structure and name read may still not parse.
std::optional<std::string_view> CertificateSubject(std::string_view der);

// Fills a certificate's lazily computed fields, so that handshakes sharing
// it only read it (see pem.cc). Call before the certificate joins a store
// that is, or will be, shared.
void PrepareForSharing(X509* cert);

}  // namespace xnet::base
