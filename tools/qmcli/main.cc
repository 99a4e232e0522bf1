// main.cc: qmcli, a developer tool for the query-metrics side of the
// PostgreSQL agent, run against a real server.
//
//   qmcli catalogue DSN                 the SQL chosen per statement type
//   qmcli install ADMIN_DSN [--offhost] install the helper functions
//   qmcli snapshot DSN                  may pg_stat_clear_snapshot() be called?
//   qmcli cluster DSN                   replication capabilities, role and one reading
//   qmcli metrics DSN [flags]           the query-metrics loop's samples (run.cc)
//   qmcli samples DSN [flags]           the activity sampler's samples and waits (run.cc)
//
// DSN is a key=value list or a postgres:// URL (the PG* variables apply).
// The agent's own log lines go to the standard error. Errors print
// "error: <text>" and exit with status 1.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "agents/ri-rizar-oreruru/helper-funcs/installer.h"
#include "agents/ri-rizar-oreruru/repl/repl.h"
#include "agents/ri-rizar-oreruru/showall/store.h"
#include "agents/ri-rizar-oreruru/snapshot/snapshot.h"
#include "agents/ri-rizar-oreruru/statements/statements.h"
#include "pq/driver.h"
#include "run.h"
#include "sqlgate/sqlgate.h"
#include "common/output.h"

namespace {

namespace stmts = agents::ri_rizar_oreruru::statements;
namespace hf = agents::ri_rizar_oreruru::helper_funcs;

int usage() {
  std::cerr << "usage:\n"
               "  qmcli catalogue DSN\n"
               "  qmcli install ADMIN_DSN [--offhost]\n"
               "  qmcli snapshot DSN\n"
               "  qmcli cluster DSN\n";
  return qmcli::Usage();
}

int fail(const core::Error& e) {
  std::cout.flush();
  std::cerr << "error: " << e.text() << "\n";
  return 1;
}

core::Result<sqlgate::DB> open(const std::string& dsn) {
  pq::RegisterDriver();
  // As the agent: one operation at a time per handle.
  sqlgate::SetConcurrency(1);
  return sqlgate::Open("postgres", dsn);
}

// The probes below read a failed statement as an answer ("unsupported", or
// settings still to come), so a server that cannot be reached is reported
// first, as the error it is.
core::Result<sqlgate::DB> openReached(const std::string& dsn) {
  auto db = open(dsn);
  if (!db) return db;
  if (auto st = db->Ping(); !st) return st.error();
  return db;
}

// One line per type: "N name: SQL", "N name: unsupported", or the passing
// error (the type would be asked again on the agent's next call).
int catalogue(const std::string& dsn) {
  auto db = open(dsn);
  if (!db) return fail(db.error());
  stmts::Catalogue cat(/*host_id=*/0);
  int status = 0;
  for (int i = 0; i < stmts::kStatementTypeCount; ++i) {
    auto t = static_cast<stmts::StatementType>(i);
    auto sql = cat.ServerQuery(*db, t);
    std::cout << i << " " << stmts::String(t) << ": ";
    if (sql) {
      std::cout << *sql << "\n";
    } else if (sql.error().Is(stmts::ErrDatabaseVersionNotSupported())) {
      std::cout << "unsupported\n";
    } else {
      std::cout << "error: " << sql.error().text() << "\n";
      status = 1;
    }
  }
  auto check = stmts::CanGetStatStmts(*db);
  std::cout << "pg_stat_statements: " << (check.ok ? "available" : check.message) << "\n";
  return status;
}

int install(const std::string& dsn, bool off_host) {
  auto db = open(dsn);
  if (!db) return fail(db.error());
  // Installing takes a superuser's rights; the database's owner sets the
  // database's search_path and may own public, so this session finds only the
  // catalogue's functions, operators and types, as the agent's set-up does.
  const std::string path = "SET search_path = pg_catalog, pg_temp";
  if (auto r = db->Exec(path); !r) return fail(r.error());
  db->Generic().SetSessionSetup(path);
  if (auto st = hf::SetupFunctions(*db, off_host); !st) return fail(st.error());
  std::cout << "installed\n";
  return 0;
}

int snapshotProbe(const std::string& dsn) {
  auto db = openReached(dsn);
  if (!db) return fail(db.error());
  agents::ri_rizar_oreruru::snapshot::Clearer clearer;
  std::cout << (clearer.Supported(*db) ? "supported" : "unsupported") << "\n";
  return 0;
}

// The settings the detection reads, taken here with SHOW (the agent has them
// from its SHOW ALL poller).
int cluster(const std::string& dsn) {
  namespace repl = agents::ri_rizar_oreruru::repl;
  auto db = openReached(dsn);
  if (!db) return fail(db.error());
  agents::ri_rizar_oreruru::showall::Store store;
  agents::ri_rizar_oreruru::showall::Vars vars;
  for (const char* name : {"max_wal_senders", "wal_level", "citus.version"}) {
    std::string value;
    if (db->QueryRow(std::string("SHOW ") + name).Scan(&value).ok()) vars[name] = value;
  }
  store.SetVars(vars);
  repl::Options o;
  o.settings = &store;
  repl::Replication r(std::move(o));
  auto st = r.CheckClusterViews(*db);
  std::cout << "role: " << r.ReadRole() << "\n";
  if (!st) return fail(st.error());
  auto s = r.FetchClusterStatus(*db);
  if (!s) return fail(s.error());
  std::cout << "capability: " << repl::HostCapability(*s) << "\n" << repl::Dump(*s) << "\n";
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "catalogue") return catalogue(args[1]);
  if (args.size() == 2 && args[0] == "snapshot") return snapshotProbe(args[1]);
  if (args.size() == 2 && args[0] == "cluster") return cluster(args[1]);
  if (args.size() >= 2 && args[0] == "metrics") return qmcli::Metrics({args.begin() + 1, args.end()});
  if (args.size() >= 2 && args[0] == "samples") return qmcli::Samples({args.begin() + 1, args.end()});
  if (args.size() >= 2 && args.size() <= 3 && args[0] == "install") {
    bool off_host = false;
    if (args.size() == 3) {
      if (args[2] != "--offhost") return usage();
      off_host = true;
    }
    return install(args[1], off_host);
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) { return tools::FinishOutput(run(argc, argv), "error: "); }
