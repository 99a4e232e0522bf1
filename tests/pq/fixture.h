// fixture.h: connection strings for the fixture cluster (scripts/pg-fixture),
// for the client's tests against a real server.
#pragma once

#include <cstdlib>
#include <string>

#include "pq/psql.h"

namespace pqtest {

inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "host=127.0.0.1 port=N dbname=rr_test user=USER password=PASS" and `extra`
// (sslmode=disable unless extra names an sslmode).
inline std::string FixtureDsn(const std::string& user, const std::string& password = "",
                              const std::string& extra = "") {
  std::string d = "host=" + Env("RR_PG_HOST") + " port=" + Env("RR_PG_PORT") + " dbname=" +
                  Env("RR_PG_DATABASE") + " user=" + user;
  if (!password.empty()) d += " password=" + password;
  if (extra.find("sslmode=") == std::string::npos) d += " sslmode=disable";
  if (!extra.empty()) d += " " + extra;
  return d;
}

#define PQTEST_NEED_TLS_FIXTURE() \
  do {                            \
    PQTEST_NEED_FIXTURE();        \
    RR_NEED_FIXTURE("RR_TLS_CA"); \
  } while (0)

}  // namespace pqtest
