// pqcli_test.cc: the developer tool end to end against the fixture cluster:
// ping for every login, errors with their SQLSTATE, TLS, PgBouncer, a
// connect limit, scripts, transactions, timeouts and copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testlib/fixture/fixture.h"
#include "testlib/run/run.h"

namespace {

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

bool needFixture() {
  if (!env("RR_PG_HOST").empty()) return true;
  if (::testlib::RequireFixture()) ADD_FAILURE() << "fixture environment missing";
  return false;
}

struct Out {
  int status = -1;
  std::string out, err;
  std::string harness;  // why the run itself failed, empty when it did not
};

// Runs `bin` with the arguments and `input` on its standard input. A run that
// fails as a run (the program exits before reading all its input, or prints
// nothing for `idle_ms` and is killed) says why in Out::harness; the test
// program itself neither dies of SIGPIPE nor waits for good.
Out runProgram(const std::string& bin, const std::vector<std::string>& args, const std::string& input,
               int idle_ms) {
  Out o;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fds : {in, out, err}) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
      }
    }
  };
  if (pipe(in) || pipe(out) || pipe(err)) {
    o.harness = std::string("pipe: ") + std::strerror(errno);
    closeAll();
    return o;
  }
  pid_t pid = fork();
  if (pid < 0) {
    o.harness = std::string("fork: ") + std::strerror(errno);
    closeAll();
    return o;
  }
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char*> argv = {const_cast<char*>(bin.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in[0] = out[1] = err[1] = -1;
  std::string write_error;
  std::thread writer([&, fd = in[1]] {
    // SIGPIPE is blocked on this thread only, so a program that exits early
    // makes the write fail with EPIPE; the program keeps the default, since a
    // child inherits the forking thread's mask, not this one's.
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = write(fd, input.data() + off, input.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        if (e == EPIPE) {
          timespec now{0, 0};
          (void)sigtimedwait(&pipe_sig, nullptr, &now);  // the pending signal, consumed
          write_error = "the program exited before reading its standard input (" + std::to_string(off) +
                        " of " + std::to_string(input.size()) + " bytes taken)";
        } else {
          write_error = std::string("write standard input: ") + std::strerror(e);
        }
        break;
      }
      off += static_cast<size_t>(n);
    }
    close(fd);  // the end of the input
  });
  in[1] = -1;  // the writer's now
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  bool killed = false;
  while (open > 0) {
    int ready = poll(p, 2, idle_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Killing the program we started also ends a write waiting on it.
      o.harness = ready == 0 ? "no output for " + std::to_string(idle_ms) + " ms: killed"
                             : std::string("poll: ") + std::strerror(errno) + ": killed";
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
        --open;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  writer.join();
  for (auto& q : p) {
    if (q.fd >= 0) close(q.fd);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  o.status = WIFEXITED(st) && !killed ? WEXITSTATUS(st) : -1;
  if (!write_error.empty() && o.harness.empty()) o.harness = write_error;
  return o;
}

// Runs pqcli with the arguments and `input` on its standard input; a run that
// failed as a run fails the test.
Out run(const std::vector<std::string>& args, const std::string& input = "") {
  Out o = runProgram(env("RR_BIN_DIR") + "/pqcli", args, input, /*idle_ms=*/30000);
  if (!o.harness.empty()) ADD_FAILURE() << "pqcli " << (args.empty() ? "" : args[0]) << ": " << o.harness;
  return o;
}

// Runs pqcli with standard input and output on the given paths; returns the
// exit status and what it wrote on standard error.
Out runFiles(const std::vector<std::string>& args, const char* in_path, const char* out_path) {
  std::vector<std::string> argv = {env("RR_BIN_DIR") + "/pqcli"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto rr = testlib::RunWithFiles(argv, in_path, out_path);
  Out o;
  o.status = rr.status;
  o.err = rr.out;
  return o;
}

std::string dsn(const std::string& user, const std::string& pass = "", const std::string& extra = "sslmode=disable") {
  std::string d = "host=127.0.0.1 port=" + env("RR_PG_PORT") + " dbname=" + env("RR_PG_DATABASE") + " user=" + user;
  if (!pass.empty()) d += " password=" + pass;
  return d + " " + extra;
}

// The runner itself: a child that exits without reading its input, or that
// hangs, is a failed run that the test reports, not a test program killed by
// SIGPIPE or one that waits for good.
TEST(PqcliTest, RunnerReportsAChildThatExitsOrHangs) {
  const std::string input(1 << 20, 'x');  // more than a pipe holds
  Out gone = runProgram("/bin/true", {}, input, 30000);
  EXPECT_EQ(gone.status, 0);
  EXPECT_NE(gone.harness.find("standard input"), std::string::npos) << gone.harness;

  Out hung = runProgram("/bin/sleep", {"600"}, input, 100);
  EXPECT_EQ(hung.status, -1);
  EXPECT_NE(hung.harness.find("killed"), std::string::npos) << hung.harness;
}

TEST(PqcliTest, PingEveryLogin) {
  if (!needFixture()) GTEST_SKIP();
  for (auto [u, p] : std::vector<std::pair<std::string, std::string>>{
           {env("RR_PG_TRUST_USER"), ""},
           {env("RR_PG_PASSWORD_USER"), env("RR_PG_PASSWORD_PASS")},
           {env("RR_PG_MD5_USER"), env("RR_PG_MD5_PASS")},
           {env("RR_PG_SCRAM_USER"), env("RR_PG_SCRAM_PASS")}}) {
    Out o = run({"ping", dsn(u, p)});
    EXPECT_EQ(o.status, 0) << u << ": " << o.err;
  }
  Out bad = run({"ping", dsn(env("RR_PG_SCRAM_USER"), "wrong")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("sqlstate: 28P01 invalid_password"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.err.starts_with("error: pq: password authentication failed")) << bad.err;
  Out nodb = run({"ping", "host=127.0.0.1 port=" + env("RR_PG_PORT") + " user=postgres dbname=no_such sslmode=disable"});
  EXPECT_EQ(nodb.status, 1);
  EXPECT_NE(nodb.err.find("sqlstate: 3D000 invalid_catalog_name"), std::string::npos) << nodb.err;
}

TEST(PqcliTest, QueryPrintsRowsTabSeparated) {
  if (!needFixture()) GTEST_SKIP();
  Out o = run({"query", dsn("postgres"), "select $1::int + 1, $2::text, null from generate_series(1, 2)", "41", "x y"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "42\tx y\tNULL\n42\tx y\tNULL\n");
  Out e = run({"query", dsn("postgres"), "select * from no_such_table"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "error: pq: relation \"no_such_table\" does not exist\nsqlstate: 42P01 undefined_table\n");
}

TEST(PqcliTest, TLS) {
  if (!needFixture() || env("RR_TLS_CA").empty()) GTEST_SKIP();
  std::string base = "port=" + env("RR_PG_PORT") + " dbname=" + env("RR_PG_DATABASE") + " user=postgres ";
  std::string q = "select ssl from pg_stat_ssl where pid = pg_backend_pid()";
  Out full = run({"query", "host=localhost " + base + "sslmode=verify-full sslrootcert=" + env("RR_TLS_CA"), q});
  EXPECT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, "t\n");
  Out by_ip = run({"ping", "host=127.0.0.1 " + base + "sslmode=verify-full sslrootcert=" + env("RR_TLS_CA")});
  EXPECT_EQ(by_ip.status, 1);
  Out ca = run({"ping", "host=127.0.0.1 " + base + "sslmode=verify-ca sslrootcert=" + env("RR_TLS_CA")});
  EXPECT_EQ(ca.status, 0) << ca.err;
  Out other = run({"ping", "host=localhost " + base + "sslmode=verify-ca sslrootcert=" + env("RR_TLS_OTHER_CA")});
  EXPECT_EQ(other.status, 1);
  Out req_other = run({"ping", "host=localhost " + base + "sslmode=require sslrootcert=" + env("RR_TLS_OTHER_CA")});
  EXPECT_EQ(req_other.status, 1);
  Out missing = run({"ping", "host=localhost " + base + "sslmode=require sslrootcert=/nonexistent/root.crt"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("/nonexistent/root.crt"), std::string::npos) << missing.err;
}

TEST(PqcliTest, PgBouncerConsole) {
  if (!needFixture() || env("RR_PGB_PORT").empty()) GTEST_SKIP();
  std::string c = "host=127.0.0.1 port=" + env("RR_PGB_PORT") + " dbname=pgbouncer user=" + env("RR_PGB_ADMIN_USER") +
                  " password=" + env("RR_PGB_ADMIN_PASS") + " sslmode=disable";
  Out o = run({"ping", c});
  EXPECT_EQ(o.status, 0) << o.err;
  Out v = run({"query", c, "SHOW VERSION"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_TRUE(v.out.starts_with("PgBouncer 1.")) << v.out;
}

TEST(PqcliTest, ConnectTimeoutAgainstASilentListener) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // The kernel accepts the connection; nobody ever answers.
  auto start = std::chrono::steady_clock::now();
  Out o = run({"ping", "host=127.0.0.1 port=" + std::to_string(ntohs(sa.sin_port)) +
                           " user=u sslmode=disable connect_timeout=2"});
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("i/o timeout"), std::string::npos) << o.err;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(PqcliTest, ScriptRunsStatementByStatementOnOneConnection) {
  if (!needFixture()) GTEST_SKIP();
  Out o = run({"script", dsn("postgres")},
              "create temp table t (a int, b text);\n"
              "insert into t values (1, 'x;y'), (2, $$a;b$$);\n"
              "select * from t order by a;\n"
              "select * from no_such_table;\n"
              "select count(*) from t;\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "CREATE TABLE\nINSERT 2\n1\tx;y\n2\ta;b\nSELECT 2\n2\nSELECT 1\n");
  EXPECT_EQ(o.err, "error: pq: relation \"no_such_table\" does not exist\nsqlstate: 42P01 undefined_table\n");
}

TEST(PqcliTest, TransactionsAndTimeouts) {
  if (!needFixture()) GTEST_SKIP();
  Out o = run({"tx", "--isolation", "read-committed", "--read-only", dsn("postgres"),
               "select current_setting('transaction_isolation'), current_setting('transaction_read_only')"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "read committed\ton\n");
  Out snap = run({"tx", "--isolation", "snapshot", dsn("postgres"), "select 1"});
  EXPECT_EQ(snap.status, 1);
  EXPECT_EQ(snap.err, "error: pq: isolation level not supported: 5\n");

  // The program's start and connection take their own time (seconds on a
  // slow or instrumented build): a quick statement measures them, so the
  // bound below is on the query alone, well under the server's sleep.
  auto start = std::chrono::steady_clock::now();
  Out quick = run({"query", "--timeout", "200ms", dsn("postgres"), "select 1"});
  auto overhead = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(quick.status, 0) << quick.err;
  start = std::chrono::steady_clock::now();
  Out t = run({"query", "--timeout", "200ms", dsn("postgres"), "select pg_sleep(5)"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.err.find("sqlstate: 57014 query_canceled"), std::string::npos) << t.err;
  EXPECT_LT(took - overhead, std::chrono::seconds(2));
}

TEST(PqcliTest, Copy) {
  if (!needFixture()) GTEST_SKIP();
  std::string table = "pqcli_copy_" + std::to_string(getpid());
  ASSERT_EQ(run({"query", dsn("postgres"), "create table " + table + " (a int, b text)"}).status, 0);
  Out c = run({"copy", dsn("postgres"), "COPY " + table + " FROM STDIN"}, "1\thello\n2\t\\N\n3\ta\\tb\\\\c\n");
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "COPY 3\n");
  Out q = run({"query", dsn("postgres"), "select a, b is null, b = E'a\\tb\\\\c' from " + table + " order by a"});
  EXPECT_EQ(q.out, "1\tf\tf\n2\tt\tNULL\n3\tf\tt\n");
  Out to = run({"copy", dsn("postgres"), "COPY " + table + " TO STDOUT"}, "");
  EXPECT_EQ(to.status, 1);
  EXPECT_EQ(to.err, "error: pq: COPY TO is not supported\n");
  run({"query", dsn("postgres"), "drop table " + table});
}

// Input that cannot be read and output that cannot be written are failures:
// a copy must not commit what it did not read, nor a query claim rows that
// never left.
TEST(PqcliTest, UnreadableInputOrUnwritableOutputFails) {
  if (!needFixture()) GTEST_SKIP();
  std::string table = "pqcli_io_" + std::to_string(getpid());
  ASSERT_EQ(run({"query", dsn("postgres"), "create table " + table + " (a int)"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* in;
    const char* out;
    int status;
    const char* err;  // expected in the standard error
  } cases[] = {
      {{"query", dsn("postgres"), "select 1"}, "/dev/null", "/dev/null", 0, ""},
      {{"query", dsn("postgres"), "select 1"}, "/dev/null", "/dev/full", 1, "error: write standard output"},
      {{"query", dsn("postgres"), "select repeat('x', 100000)"}, "/dev/null", "/dev/full", 1,
       "error: write standard output"},
      {{"script", dsn("postgres")}, "/", "/dev/null", 1, "error: read standard input"},
      {{"copy", dsn("postgres"), "COPY " + table + " FROM STDIN"}, "/", "/dev/null", 1,
       "error: read standard input"},
  };
  for (const auto& c : cases) {
    Out o = runFiles(c.args, c.in, c.out);
    EXPECT_EQ(o.status, c.status) << c.args[0] << " " << c.args.back() << ": " << o.err;
    EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
  }
  // The failed copy left no open transaction behind and nothing committed.
  EXPECT_EQ(run({"query", dsn("postgres"), "select count(*) from " + table}).out, "0\n");
  run({"query", dsn("postgres"), "drop table " + table});
}

}  // namespace
