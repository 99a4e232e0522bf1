// pki.h: a test CA and a server certificate for "localhost": the fixture's
// ($RR_TLS_DIR/ca.crt, server.crt, server.key) when present and readable,
// otherwise made with the openssl command in a temporary folder, removed
// when the test program exits.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "testlib/tempdir/temp_dir.h"

namespace xnet::testutil {

struct PKI {
  std::string ca;    // CA certificate (PEM file)
  std::string cert;  // server certificate for DNS:localhost
  std::string key;   // its key
  bool ok = false;
};

inline PKI FindOrMakePKI() {
  PKI p;
  if (const char* d = std::getenv("RR_TLS_DIR"); d != nullptr && *d) {
    p.ca = std::string(d) + "/ca.crt";
    p.cert = std::string(d) + "/server.crt";
    p.key = std::string(d) + "/server.key";
    if (access(p.ca.c_str(), R_OK) == 0 && access(p.cert.c_str(), R_OK) == 0 &&
        access(p.key.c_str(), R_OK) == 0) {
      p.ok = true;
      return p;
    }
  }
  char tmpl[] = "/tmp/xnet-pki-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return p;
  std::string dir = tmpl;
  testlib::RemoveAtExit(dir);  // made for this run only
  std::string cmd =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=xnet test CA'"
      " -keyout ca.key -out ca.crt -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key"
      " -out server.csr"
      " && printf 'subjectAltName=DNS:localhost\\nextendedKeyUsage=serverAuth\\n' >server.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
      " -extfile server.ext -out server.crt";
  std::string quiet = "( " + cmd + " ) >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) return p;
  p.ca = dir + "/ca.crt";
  p.cert = dir + "/server.crt";
  p.key = dir + "/server.key";
  p.ok = true;
  return p;
}

}  // namespace xnet::testutil
