// statement_log.h: what one handle's connection sent, read back from the
// server's own log (a session started with log_statement=all).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sql/sql.h"
#include "sqlgate/sqlgate.h"

namespace statements_test {

inline int64_t BackendPid(sqlgate::DB& db) {
  int64_t pid = 0;
  EXPECT_TRUE(db.QueryRow("SELECT pg_backend_pid()").Scan(&pid).ok());
  return pid;
}

inline void Mark(sqlgate::DB& db, const std::string& marker) {
  std::string out;
  EXPECT_TRUE(db.QueryRow("SELECT '" + marker + "'::text").Scan(&out).ok());
}

// The statements the backend `pid` logged between the markers `from` and
// `to` (both sent with Mark on the same handle).
inline std::vector<std::string> LoggedBetween(const std::string& log_file, int64_t pid,
                                              const std::string& from, const std::string& to) {
  std::ifstream in(log_file);
  std::string line;
  const std::string tag = "[" + std::to_string(pid) + "]";
  bool inside = false;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    if (line.find(tag) == std::string::npos || line.find("statement: ") == std::string::npos) continue;
    if (line.find("'" + from + "'") != std::string::npos) {
      inside = true;
      continue;
    }
    if (line.find("'" + to + "'") != std::string::npos) return out;
    if (inside) out.push_back(line.substr(line.find("statement: ") + 11));
  }
  ADD_FAILURE() << "markers " << from << ".." << to << " of backend " << pid << " not in " << log_file;
  return out;
}

}  // namespace statements_test
