// roots.h: the embedded bundle of public root certificates, made at build time
// from the system's bundle (see embed_roots.cmake), for hosts whose own trust
// store is missing or stale (the override-os-certs option).
#pragma once

#include <string_view>

namespace xnet {

// PEM text: the certificate blocks one after another.
std::string_view EmbeddedRootsPEM();
// The number of certificates it holds.
int EmbeddedRootsCount();

}  // namespace xnet
