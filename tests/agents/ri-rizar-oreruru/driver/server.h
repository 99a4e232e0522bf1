// server.h: the one PostgreSQL cluster of the driver and role tests, made
// on first use: statement logging on, TLS when the fixture's certificates
// are at hand, password logins for every role but postgres, and a pg_hba
// line that refuses plain TCP for the role "nossl".
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "testlib/fixture/fixture.h"

namespace drvtest {

inline testpg::Scratch* Server() {
  // Stopped and removed when the test program ends.
  static std::unique_ptr<testpg::Scratch> pg = []() -> std::unique_ptr<testpg::Scratch> {
    std::vector<std::string> conf = {"log_statement = 'all'", "password_encryption = 'scram-sha-256'",
                                     "log_connections = on"};
    std::string tls = testlib::FixtureEnv("RR_TLS_DIR");
    if (!tls.empty()) {
      conf.push_back("ssl = on");
      conf.push_back("ssl_cert_file = '" + tls + "/server.crt'");
      conf.push_back("ssl_key_file = '" + tls + "/server.key'");
    }
    auto s = testpg::Scratch::Start(conf);
    if (!s) return nullptr;
    {
      std::ofstream hba(s->Dir() + "/pg/pg_hba.conf", std::ios::trunc);
      hba << "local all all trust\n"
          << "hostnossl all nossl 127.0.0.1/32 reject\n"
          << "host all postgres 127.0.0.1/32 trust\n"
          << "host all all 127.0.0.1/32 scram-sha-256\n";
    }
    s->PgCtl({"reload"});
    return s;
  }();
  return pg.get();
}


// Credentials of the cluster as the credentials file gives them (the file
// source keeps the candidate list to the given user and password).
inline agents::ri_rizar_oreruru::driver::Creds Creds(const std::string& user, const std::string& pass,
                                                      const std::string& db) {
  return {{"host", "127.0.0.1"}, {"port", std::to_string(Server()->Port())}, {"user", user},
          {"pass", pass},        {"db", db},                                  {"source", "file"}};
}

inline std::string ServerLog() {
  std::ifstream in(Server()->LogFile());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace drvtest

#define DRV_NEED_SERVER()                        \
  do {                                           \
    TESTPG_NEED_SERVERS();                       \
    ASSERT_NE(::drvtest::Server(), nullptr);     \
  } while (0)
