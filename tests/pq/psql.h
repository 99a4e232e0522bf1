// psql.h: runs SQL through the psql program against the fixture cluster, for
// golden comparisons with what the real server prints.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testlib/fixture/fixture.h"

namespace pqtest {

// True when the fixture's environment is there; otherwise the caller skips,
// or fails when RR_REQUIRE_FIXTURE=1 (testlib/fixture/fixture.h).
inline bool HaveFixture() { return !::testlib::FixtureEnv("RR_PG_HOST").empty(); }
inline bool RequireFixture() { return ::testlib::RequireFixture(); }
#define PQTEST_NEED_FIXTURE() RR_NEED_FIXTURE("RR_PG_HOST")

// Output lines of `psql -XAtq -c sql` as the fixture's superuser, with the
// extra environment (PGTZ, PGOPTIONS, ...). No shell is involved: the SQL is
// one argument. nullopt when psql could not run or failed.
inline std::optional<std::vector<std::string>> Psql(const std::string& sql,
                                                    const std::map<std::string, std::string>& env = {}) {
  const char* user = std::getenv("RR_PG_SUPERUSER");
  const char* db = std::getenv("RR_PG_DATABASE");
  std::string u = user ? user : "postgres";
  std::string d = db ? db : "postgres";
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    execlp("psql", "psql", "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-U", u.c_str(),
           "-d", d.c_str(), "-c", sql.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace pqtest
