// Pieces of the start-up that compute.
#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/agentcore/startup.h"

#include <functional>
#include <string>
#include <vector>

#include "api-client/client.h"
#include "core/error.h"
#include "core/json.h"
#include "testlib/fakeservice/fake_service.h"

namespace agentcore = agents::ri_rizar_oreruru::agentcore;
namespace features = agents::features;
using testlib::fakeservice::Answer;
using testlib::fakeservice::FakeService;

namespace {

// max-query-slots raised from pg_stat_statements.max: m + m/10, capped.
TEST(MaxQuerySlots, Table) {
  struct Case {
    int64_t slots;
    std::string max;
    int64_t want;
  } cases[] = {
      {20000, "5000", 20000},   {20000, "50000", 55000}, {20000, "95000", 102400},
      {20000, "200000", 102400}, {20000, "lots", 20000}, {20000, " 50000 ", 55000},
      {20000, "20000", 20000},  {20000, "", 20000},      {20000, "-5", 20000},
  };
  for (const auto& c : cases) EXPECT_EQ(agentcore::AdjustQuerySlots(c.slots, c.max), c.want) << c.max;
}

// Guards the start-up whose cluster check could not read the server's status
// at that moment (a server restarting, a statement timed out): no replication
// task was started, and no replication event, delay gauge or role change came
// for the rest of the agent's life. Only a read refused for good keeps it off.
TEST(ClusterCheck, ReadThatCouldNotRunStillStartsTheTask) {
  struct Case {
    const char* code;  // "" for a passed check
    bool polls;
  } cases[] = {{"", true},        {"57P01", true}, {"57014", true},  {"08006", true},
               {"42883", false}, {"42501", false}, {"42P01", false}};
  for (const auto& c : cases) {
    core::Status st = core::Ok();
    if (*c.code) st = core::Error("check failed", c.code);
    EXPECT_EQ(agentcore::PollClusterStatus(st), c.polls) << c.code;
  }
  EXPECT_TRUE(agentcore::PollClusterStatus(core::Error("connection refused")));
}

// The uploader's health is what the service shows for "Query Samples": every
// status of its check-in moves the feature.
TEST(UploaderCheckin, MirroredIntoQuerySamples) {
  features::Registry registry;
  auto samples = registry.Register("Query Samples", "Query samples");
  samples->SetState(features::kInitializing);
  agents::checkin::Table table;
  auto st = agentcore::StartUploaderCheckin(table, *samples);
  EXPECT_EQ(st->Name(), "sendQuerySamplesToAPI");
  EXPECT_EQ(table.Status("sendQuerySamplesToAPI"), "Started");
  auto state = [&] { return registry.Records().at(0).State; };
  struct Step {
    std::function<void()> report;
    const char* want;
  } steps[] = {
      {[&] { st->Ok(); }, "Ok"},
      {[&] { st->Error("upload failed"); }, "TemporaryFailure"},
      {[&] { st->Ok(); }, "Ok"},
      {[&] { st->Exit(); }, "Cancelled"},  // stored as "ExitedOK" after "OK"
  };
  for (const auto& s : steps) {
    s.report();
    EXPECT_EQ(state(), s.want);
  }
}

// In the statements mode the sampler reports "OK" every second while the
// uploader reports only when it posts: "Query Samples" must still show a
// failing upload (and a failing sampler) until it is over.
TEST(SamplerCheckin, DoesNotHideTheUploader) {
  features::Registry registry;
  auto samples = registry.Register("Query Samples", "Query samples");
  samples->SetState(features::kInitializing);
  agents::checkin::Table table;
  auto up = agentcore::StartUploaderCheckin(table, *samples);
  auto smp = agentcore::StartSamplerCheckin(table, samples, up);
  EXPECT_EQ(smp->Name(), "GetSamples");
  EXPECT_EQ(table.Status("GetSamples"), "Started");
  auto state = [&] { return registry.Records().at(0).State; };
  struct Step {
    std::function<void()> report;
    const char* want;
  } steps[] = {
      {[&] { smp->Ok(); }, "Ok"},
      {[&] { up->Ok(); }, "Ok"},
      {[&] { up->Error(""); }, "TemporaryFailure"},  // HTTP 500 from the service
      {[&] { smp->Ok(); }, "TemporaryFailure"},
      {[&] { smp->Ok(); }, "TemporaryFailure"},
      {[&] { up->Ok(); }, "Ok"},
      {[&] { smp->Error(""); }, "TemporaryFailure"},  // the activity query fails
      {[&] { up->Ok(); }, "TemporaryFailure"},
      {[&] { smp->Ok(); }, "Ok"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].report();
    EXPECT_EQ(state(), steps[i].want) << i;
  }
}

// The host description reaches the service as the host record's named
// property "Description", for hosts the service discovered or named after
// the server only; a server whose version cannot be read keeps its record.
TEST(HostDescription, SentAsTheDescriptionPropertyOfTheHost) {
  const auto version = []() -> core::Result<std::string> { return std::string("PostgreSQL 15.4 on x86_64"); };
  const auto no_version = []() -> core::Result<std::string> { return core::Error("connection lost"); };
  struct Case {
    const char* listed;  // the GET /hosts answer
    std::function<core::Result<std::string>()> server_version;
    std::string want;  // the PUT body; empty: no update
  } cases[] = {
      {R"({"data":[{"id":1,"description":"Discovered: 10.0.0.5:5432"}]})", version,
       R"({"Description":"PostgreSQL 15.4 on x86_64 listening on 127.0.0.1:5432"})"},
      {R"({"data":[{"id":1,"description":"PostgreSQL on db1"}]})", nullptr,
       R"({"Description":"PgBouncer listening on 127.0.0.1:5432"})"},
      {R"({"data":[{"id":1,"description":"Orders database"}]})", version, ""},
      {R"({"data":[{"id":2,"description":"Discovered: 10.0.0.5:5432"}]})", version, ""},
      {R"({"data":[]})", version, ""},
      {R"({"data":[{"id":1,"description":"Discovered: 10.0.0.5:5432"}]})", no_version, ""},
  };
  for (const auto& c : cases) {
    testlib::fakeservice::Options o;
    o.tls = false;
    auto svc = FakeService::Start(o);
    ASSERT_TRUE(svc.ok()) << svc.error().text();
    (*svc)->Route("GET", "/api/v2/hosts", Answer::Json(200, c.listed));
    (*svc)->Route("PUT", "/api/v2/hosts/1", Answer::Json(200, "{}"));
    api_client::SetApiUri((*svc)->BaseUrl());
    auto client = api_client::NewClient("tok");
    agentcore::UpdateHostDescription(*client, 1, "127.0.0.1:5432", c.server_version);
    api_client::SetApiUri(std::string(api_client::kDefaultApiUri));
    std::vector<std::string> puts;
    for (const auto& r : (*svc)->Requests()) {
      if (r.method == "PUT") puts.push_back(r.path + " " + r.body);
    }
    if (c.want.empty()) {
      EXPECT_TRUE(puts.empty()) << c.listed;
    } else {
      ASSERT_EQ(puts.size(), 1u) << c.listed;
      EXPECT_EQ(puts[0], "/api/v2/hosts/1 " + c.want);
    }
  }
}

}  // namespace
