// e2e_test.cc: a real PostgreSQL 15 log in the RDS prefix format, served by
// the loopback RDS and followed by the download loop, gives through the
// parser the same events as the slowlog tool reading that file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents/aws/slowlog/slowlog.h"
#include "agents/ri-rizar-oreruru/slowlog/parser/parser.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/ident/ident.h"
#include "core/json.h"
#include "core/task.h"
#include "testlib/fakeaws/fake_aws.h"
#include "testlib/fakeaws/fake_rds_logs.h"

namespace agents::aws::slowlog {
namespace {

using namespace std::chrono_literals;
namespace slp = agents::ri_rizar_oreruru::slowlog::parser;

// The fields the tool prints, but the times (printed in its own format).
core::Json eventJson(const slp::EventRef& ev) {
  return core::Json{{"id", core::ident::Decimal(ev->QueryID())}, {"origin", ev->Origin()},
                    {"user", ev->User()},          {"database", ev->Database()},
                    {"pid", ev->ConnectionId()},   {"text", ev->Text()},
                    {"reason", ev->TextEmptyReason()}, {"duration_ns", ev->Duration()}};
}

TEST(RdsLogEndToEnd, SameEventsAsTheTool) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_TRUE(pg);
  pg->MustPsql("ALTER SYSTEM SET log_line_prefix = '%t:%r:%u@%d:[%p]:'");
  pg->MustPsql("ALTER SYSTEM SET log_timezone = 'UTC'");
  pg->MustPsql("SELECT pg_reload_conf()");
  pg->MustPsql("CREATE ROLE app LOGIN");
  pg->MustPsql("ALTER ROLE app SET log_statement = 'all'");
  pg->MustPsql("ALTER ROLE app SET log_duration = on");
  bool reloaded = false;
  for (int i = 0; i < 200 && !reloaded; ++i) {
    auto v = pg->Psql("SHOW log_line_prefix");
    reloaded = v && !v->empty() && (*v)[0] == "%t:%r:%u@%d:[%p]:";
    if (!reloaded) usleep(20'000);
  }
  ASSERT_TRUE(reloaded);
  std::string script;
  for (int i = 0; i < 30; ++i) {
    script += i % 3 == 0 ? "SELECT " + std::to_string(i) + " AS n,\n  'multi line' AS t;\n"
                         : "SELECT count(*) FROM pg_class WHERE relpages > " + std::to_string(i) + ";\n";
  }
  std::string script_path = pg->Dir() + "/script.sql";
  std::ofstream(script_path) << script;
  auto rr = testpg::Run({std::string(testpg::kPgBin) + "/psql", "-X", "-q", "-h", "127.0.0.1", "-p",
                         std::to_string(pg->Port()), "-U", "app", "-d", "postgres", "-f", script_path},
                        /*with_stderr=*/true);
  ASSERT_EQ(rr.status, 0) << rr.out;
  std::stringstream file;
  file << std::ifstream(pg->LogFile()).rdbuf();
  std::string content = file.str();

  // The oracle: the tool on the file.
  auto out = testpg::Run({std::string(RR_TOOL_DIR) + "/slowlog", pg->LogFile()});
  ASSERT_EQ(out.status, 0) << out.out;
  std::vector<core::Json> want;
  std::istringstream tl(out.out);
  for (std::string l; std::getline(tl, l);) {
    auto j = core::ParseJson(l);
    ASSERT_TRUE(j.ok()) << l;
    for (const char* t : {"timestamp", "completion"}) j->erase(t);
    want.push_back(*j);
  }
  ASSERT_GE(want.size(), 30u);

  // The same file behind the loopback RDS: empty at the first download (the
  // loop starts at the end), then written whole.
  auto aws = testlib::fakeaws::FakeAws::Start();
  ASSERT_TRUE(aws.ok());
  testlib::fakeaws::FakeRdsLogs logs(**aws);
  const std::string name = "error/postgresql.log.2023-11-14-22";
  core::FakeClock clock(core::WallTime(std::chrono::seconds(1'700'000'000)));
  logs.AddFile(name, 1'699'999'000'000, "");
  ::aws::Config cfg;
  cfg.region = "eu-west-1";
  cfg.env = ::aws::Env::Fixed({{"AWS_ENDPOINT_URL_RDS", (*aws)->Url()}});
  cfg.credentials = ::aws::StaticProvider(
      ::aws::Credentials{testlib::fakeaws::kAccessKey, testlib::fakeaws::kSecretKey, "", {}, "static"});
  ::aws::Client rds(cfg, ::aws::services::kRDS);
  Lines lines(10000);
  Resets resets(1);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  Options o;
  o.clock = &clock;
  o.ctx = ctx;
  core::Task task = core::StartTask("slowlog", [&] {
    FetchSlowLogFromRDS(lines, resets, rds, "mydb", 10000, "postgresql", o);
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (clock.PendingTimers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  logs.Append(name, content);
  clock.Advance(5s);

  slp::Events events(slp::kEventsCapacity);
  slp::Parser parser(events);
  std::vector<core::Json> got;
  std::string l;
  while (got.size() < want.size() && lines.ReceiveFor(10s, &l) == core::RecvStatus::kOk) {
    parser.Line(l);
    while (auto ev = events.TryReceive()) got.push_back(eventJson(*ev));
  }
  cancel();
  clock.Advance(10s);
  task.Join();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  EXPECT_TRUE((*aws)->Refused().empty());
  // The server may still be answering a download the loop gave up on, from
  // `logs`: it stops before `logs` goes.
  aws->reset();
}

}  // namespace
}  // namespace agents::aws::slowlog
