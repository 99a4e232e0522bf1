// test_ca.h: a throwaway certificate authority and a server certificate for
// 127.0.0.1 and localhost, made in memory for loopback test servers.
#pragma once

#include <string>

#include "core/result.h"

namespace testlib::fakeservice {

struct TestCerts {
  std::string ca_pem;      // the CA certificate
  std::string cert_pem;    // the server certificate, signed by the CA
  std::string key_pem;     // the server's private key
};

// P-256 keys, valid from an hour ago for 30 days.
core::Result<TestCerts> MakeTestCerts();

}  // namespace testlib::fakeservice
