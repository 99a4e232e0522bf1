# Turns a PEM bundle of root certificates into a C++ source that holds it as
# one text, keeping only the certificate blocks (no comments, no blank lines).
#   cmake -DIN=/etc/ssl/certs/ca-certificates.crt -DOUT=roots_pem.cc -P embed_roots.cmake
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "embed_roots: ${IN} is missing (Debian package ca-certificates)")
endif()
file(STRINGS "${IN}" lines)
set(body "")
set(inside FALSE)
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "-----BEGIN CERTIFICATE-----")
    set(inside TRUE)
    string(APPEND body "    R\"pem(${line}\n")
  elseif(line STREQUAL "-----END CERTIFICATE-----")
    set(inside FALSE)
    math(EXPR count "${count} + 1")
    string(APPEND body "${line}\n)pem\"\n")
  elseif(inside)
    string(APPEND body "${line}\n")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "embed_roots: no certificate in ${IN}")
endif()
set(content "// Generated from ${IN} by embed_roots.cmake: do not edit.
// ${count} root certificates of public certificate authorities.
#include \"xnet/roots.h\"

namespace xnet {

std::string_view EmbeddedRootsPEM() {
  // A section of its own, which the linker places after the other read-only
  // data: the bundle is read only when the override-os-certs option asks for
  // it, and amid the data in use the pages mapped around each item read
  // brought a good part of it resident.
  static constexpr char kPEM[] __attribute__((section(\"xnet_embedded_roots\"))) =
${body}    ;
  return std::string_view(kPEM, sizeof kPEM - 1);
}

int EmbeddedRootsCount() { return ${count}; }

}  // namespace xnet
")
# Rewriting an unchanged file would rebuild the library for nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
