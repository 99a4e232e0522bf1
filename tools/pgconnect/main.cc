// main.cc: pgconnect, the agent's connection as a developer sees it. It takes
// the agent's options (command line, QV_* environment, files), runs the
// agent's option step and the connect loop with the agent's driver, then
// classifies the role and checks the helper functions, and prints one JSON
// line on standard output:
//
//   pgconnect -host-id 1 -api-token T -credentials-file creds.json ...
//   {"connected":true,"user":"quorvantide","host":"127.0.0.1","port":"5432",
//    "db":"app","ssl":false,"pgbouncer":false,"role":"superuser",
//    "capabilities":{"cantFetchSizeMetrics":false,"cantExplain":false,
//    "cantAccessPgStatActivity":false},"helperFuncs":true}
//
// The password is never printed. With PGCONNECT_HOLD=N in the environment
// the connection stays open N seconds before the program ends (to look at
// it with `ss -tno`). The log goes where the agent's would (-log-type).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agents/common/fatal.h"
#include "agents/dbagent/options.h"
#include "agents/metricagent/connect/connect.h"
#include "agents/metricagent/framework.h"
#include "agents/metricagent/options.h"
#include "agents/metricagent/startup.h"
#include "agents/ri-rizar-oreruru/agentcore/configinit.h"
#include "agents/ri-rizar-oreruru/driver/driver.h"
#include "agents/ri-rizar-oreruru/options/options.h"
#include "agents/ri-rizar-oreruru/role/role.h"
#include "config/config.h"
#include "core/exit.h"
#include "core/json.h"

namespace rr = agents::ri_rizar_oreruru;
namespace connect = agents::metricagent::connect;

namespace {

int run(int argc, char** argv) {
  config::SetProcessArgs(argc, argv);
  config::Config cfg;
  connect::Quit quit(1);
  auto hook = [quit](int, agents::signals::Progress&) mutable {
    quit.Close();
    return true;
  };
  if (rr::agentcore::ConfigInit(cfg, hook) == rr::agentcore::Outcome::kExit) return 0;
  agents::metricagent::InitFeatures(std::nullopt);

  rr::driver::Init();
  auto& opts = rr::options::Get();
  rr::driver::Driver drv({.enable_stat_stmts = opts.enable_stat_stmts});
  const auto& common = agents::metricagent::Common();
  connect::Settings s;
  s.host_id = agents::dbagent::Options().host_id;
  s.credentials_file = common.credentials_file;
  s.binding = common.binding;
  s.fetch_config = common.fetch_config;
  s.api = agents::metricagent::APIClient();
  s.db_feature = agents::metricagent::DBConnectionFeature();
  auto got = connect::ConnectToDB(drv, s, nullptr, quit);

  core::OrderedJson out = core::OrderedJson::object();
  out["connected"] = got.conn != nullptr;
  if (got.conn == nullptr) {
    std::printf("%s\n", core::DumpJson(out).c_str());
    return 1;
  }
  auto db = rr::driver::DBOf(got.conn);
  auto field = [&](const char* k) {
    auto it = got.creds->find(k);
    return it == got.creds->end() ? std::string() : it->second;
  };
  out["user"] = field("user");
  out["host"] = field("host");
  out["port"] = field("port");
  out["db"] = field("db");
  out["ssl"] = field("sslEnabled") == "true" && !field("sslMode").empty() && field("sslMode") != "disable";
  const bool bouncer = rr::driver::PgBouncerDetected();
  out["pgbouncer"] = bouncer;
  std::string role = opts.pg_role;
  bool helpers = false;
  if (!bouncer) {
    if (role.empty()) role = rr::role::GetStdDbRole(*db);
    helpers = rr::role::HelperFuncsAvailable(*db, rr::role::kMinHelperVersion);
  }
  auto caps = rr::role::CapabilitiesOf(role);
  out["role"] = role;
  out["capabilities"] = core::OrderedJson{{"cantFetchSizeMetrics", caps.cant_fetch_size_metrics},
                                          {"cantExplain", caps.cant_explain},
                                          {"cantAccessPgStatActivity", caps.cant_access_pg_stat_activity}};
  out["helperFuncs"] = helpers;
  std::printf("%s\n", core::DumpJson(out).c_str());
  std::fflush(stdout);
  if (const char* hold = std::getenv("PGCONNECT_HOLD"); hold != nullptr) {
    int n = std::atoi(hold);
    if (n > 0 && n <= 3600) sleep(static_cast<unsigned>(n));
  }
  (void)db->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  core::InitProcess();
  core::Exit(agents::common::CatchPanic([&] { return run(argc, argv); }));
}
