// Feature states: setter rules, check-in mirroring, the publishing schedule
// as a timeline, and publication with retry against the fake service.
#include "agents/features/features.h"

#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "core/panic.h"

#include <set>

namespace agents::features {
namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::LogCapture;
using agents::testing::ServiceTest;
using core::ts::Ts;

api_client::AgentFeature find(const Registry& r, const std::string& name) {
  for (auto& f : r.Records()) {
    if (f.Name == name) return f;
  }
  ADD_FAILURE() << "no feature " << name;
  return {};
}

std::string panicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const core::PanicError& e) {
    return e.what();
  }
  return "";
}

TEST(Feature, NeverSetIsUninitializedWithUnknownSeverity) {
  Registry r;
  r.Register("DB Connection", "db");
  auto f = find(r, "DB Connection");
  EXPECT_EQ(f.State, "Uninitialized");
  EXPECT_EQ(f.Severity, "?");
  EXPECT_EQ(f.Description, "db");
}

TEST(Feature, SetterRules) {
  Registry r;
  auto f = r.Register("Query Samples", "");
  f->SetState(kTemporaryFailure);
  EXPECT_EQ(find(r, "Query Samples").Severity, "warn") << "default severity of the state";
  f->SetState(kFailed);
  EXPECT_EQ(find(r, "Query Samples").Severity, "error");
  // An ok-replacement applies to later "Ok" settings.
  f->OverrideOkState(kInitializing, 0, "");
  f->SetState(kOk);
  EXPECT_EQ(find(r, "Query Samples").State, "Initializing");
  EXPECT_EQ(find(r, "Query Samples").Severity, "info");
  f->OverrideOkState(kUninitialized, 0, "");
  f->SetState(kOk);
  EXPECT_EQ(find(r, "Query Samples").State, "Ok");
  // Repeating the state and severity keeps the first text; Ok empties it.
  f->SetStateExtra(kTemporaryFailure, 0, "first");
  f->SetStateExtra(kTemporaryFailure, 0, "second");
  EXPECT_EQ(find(r, "Query Samples").StateExtra, "first");
  f->SetState(kOk);
  EXPECT_EQ(find(r, "Query Samples").StateExtra, "");
  f->SetStateIf(kFailed, kDisabled, 0, "");
  EXPECT_EQ(find(r, "Query Samples").State, "Ok");
  f->SetStateIfNot(kFailed, kDisabled, 0, "");
  EXPECT_EQ(find(r, "Query Samples").State, "Disabled");

  EXPECT_EQ(panicText([&] { f->SetState(1); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->SetState(10); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->SetStateExtra(kOk, 4, ""); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->OverrideOkState(0, 0, ""); }), "invalid state");
  EXPECT_EQ(panicText([&] { f->SetAttribute("", "x"); }), "blank attributes not allowed");
}

// Several check-ins into one feature: a task that keeps reporting OK does not
// hide another that fails, and each failure shows until it is over.
TEST(Feature, MirrorsSeveralCheckinsWithoutHidingAFailure) {
  Registry r;
  checkin::Table t;
  auto f = r.Register("both", "");
  checkin::StatePtr a = t.Start("a");
  checkin::StatePtr b = t.Start("b");
  MirrorCheckins(f, {a, b});
  struct Case {
    std::function<void()> write;
    std::string state;
  };
  std::vector<Case> cases{
      {[&] { a->Ok(); }, "Ok"},
      {[&] { b->Ok(); }, "Ok"},
      {[&] { a->Error(""); }, "TemporaryFailure"},
      {[&] { b->Ok(); }, "TemporaryFailure"},  // a still fails
      {[&] { a->Ok(); }, "Ok"},
      {[&] { b->Warn(""); }, "TemporaryFailure"},
      {[&] { a->Ok(); }, "TemporaryFailure"},  // b still warns
      {[&] { b->Ok(); }, "Ok"},
      {[&] { a->Exit(); }, "Cancelled"},       // ExitedOK is no failure
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].write();
    EXPECT_EQ(find(r, "both").State, cases[i].state) << i;
  }
  // A state that is gone no longer counts, and keeps nothing alive.
  checkin::StatePtr c = t.Start("c");
  std::weak_ptr<checkin::State> gone;
  {
    checkin::StatePtr d = t.Start("d");
    gone = d;
    MirrorCheckins(f, {c, d});
    d->Error("");
  }
  EXPECT_TRUE(gone.expired());
  c->Ok();
  EXPECT_EQ(find(r, "both").State, "Ok");
}

TEST(Feature, MirrorsCheckinsWithTheMapping) {
  LogCapture log(3);
  Registry r;
  checkin::Table t;
  auto f = r.Register("connectToDB", "");
  checkin::StatePtr st = t.Start("connectToDB");
  f->MirrorCheckin(*st);
  struct Case {
    std::function<void()> write;
    std::string state, severity, extra;
  };
  std::vector<Case> cases{
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Warn("w"); }, "TemporaryFailure", "warn", ""},
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Error("e"); }, "TemporaryFailure", "warn", ""},
      {[&] { st->Ok(); }, "Ok", "info", ""},
      {[&] { st->Unfinished("u"); }, "TemporaryFailure", "warn",
       "incorrect or missing db credentials"},
      {[&] { st->Ok(); }, "Ok", "info", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    cases[i].write();
    auto rec = find(r, "connectToDB");
    EXPECT_EQ(rec.State, cases[i].state) << i;
    EXPECT_EQ(rec.Severity, cases[i].severity) << i;
    EXPECT_EQ(rec.StateExtra, cases[i].extra) << i;
  }
  // The exits: after OK Cancelled, after Warn or Error Failed.
  for (auto [last, state] : std::vector<std::pair<std::string, std::string>>{
           {"OK", "Cancelled"}, {"Warn", "Failed"}, {"Error", "Failed"}}) {
    checkin::StatePtr s = t.Start("x" + last);
    auto g = r.Register("x" + last, "");
    g->MirrorCheckin(*s);
    if (last == "OK") s->Ok();
    if (last == "Warn") s->Warn("");
    if (last == "Error") s->Error("");
    s->Exit();
    EXPECT_EQ(find(r, "x" + last).State, state) << last;
  }
  // The watchdog's "Timeout" carries the text "timeout".
  core::FakeClock& clock = agents::testing::LeakedFakeClock();
  checkin::Table wt(clock);
  checkin::StatePtr w = wt.StartWithTimeout("slow", 10s);
  auto h = r.Register("slow", "");
  h->MirrorCheckin(*w);
  ASSERT_TRUE(agents::testing::WaitUntil([&] { return clock.PendingTimers() == 1; }));
  clock.Advance(10s);
  ASSERT_TRUE(agents::testing::WaitUntil([&] { return find(r, "slow").StateExtra == "timeout"; }));
  EXPECT_EQ(find(r, "slow").State, "TemporaryFailure");
  w->Exit();
  EXPECT_TRUE(log.Grep("unknown checkin state").empty());
}

// Registers, sets and publishes through a Publisher, second by second.
class PublisherTest : public ::testing::Test {
 protected:
  const Ts t0{1'700'000'000};
  Registry reg_;
  // The seconds at which OnTick asked to publish, publishing successfully.
  std::vector<uint32_t> run(Publisher& pub, uint32_t from, uint32_t to,
                            const std::map<uint32_t, std::function<void()>>& at = {},
                            std::set<uint32_t> fail = {}) {
    std::vector<uint32_t> out;
    for (uint32_t s = from; s <= to; ++s) {
      if (auto it = at.find(s); it != at.end()) it->second();
      auto recs = pub.OnTick(t0.Add(s));
      if (!recs) continue;
      out.push_back(s);
      pub.Published(t0.Add(s), fail.count(s) == 0, *recs);
    }
    return out;
  }
};

TEST_F(PublisherTest, FirstAfter15ThenOnChangeNotOnFlipBack) {
  auto f = reg_.Register("DB Connection", "");
  Publisher pub(reg_, t0);
  EXPECT_EQ(run(pub, 0, 40), (std::vector<uint32_t>{15})) << "first publication 15 s after start";
  // A change after a quiet check waits 3 s for its companions.
  EXPECT_EQ(run(pub, 41, 60, {{50, [&] { f->SetState(kOk); }}}), (std::vector<uint32_t>{53}));
  // A flip and a flip back between two checks publish nothing.
  EXPECT_EQ(run(pub, 61, 100, {{70, [&] {
                                  f->SetState(kFailed);
                                  f->SetState(kOk);
                                }}}),
            (std::vector<uint32_t>{}));
  // Spaced at least 15 s apart.
  EXPECT_EQ(run(pub, 101, 140, {{101, [&] { f->SetState(kFailed); }},
                                {106, [&] { f->SetState(kOk); }}}),
            (std::vector<uint32_t>{104, 119}));
}

TEST_F(PublisherTest, FailureRetriedAfter37WithoutSettling) {
  reg_.Register("DB Connection", "");
  Publisher pub(reg_, t0);
  EXPECT_EQ(run(pub, 0, 100, {}, {15}), (std::vector<uint32_t>{15, 52}));
}

// The wall clock set back by a day: changes are still published on the
// usual schedule, not held until the clock comes back to the next slot.
TEST_F(PublisherTest, ClockSetBackKeepsPublishing) {
  auto f = reg_.Register("DB Connection", "");
  Publisher pub(reg_, t0);
  EXPECT_EQ(run(pub, 0, 20), (std::vector<uint32_t>{15}));
  const Ts back(t0.Seconds() - 86'400);
  std::vector<uint32_t> out;
  for (uint32_t s = 21; s <= 60; ++s) {
    if (s == 30) f->SetState(kOk);
    auto recs = pub.OnTick(back.Add(s));
    if (!recs) continue;
    out.push_back(s);
    pub.Published(back.Add(s), true, *recs);
  }
  EXPECT_EQ(out, (std::vector<uint32_t>{33})) << "3 s after the change that followed a quiet check";
}

TEST_F(PublisherTest, AttributeChangesCount) {
  auto f = reg_.Register("Explains", "");
  f->SetAttribute("a", "1");
  Publisher pub(reg_, t0);
  EXPECT_EQ(run(pub, 0, 20), (std::vector<uint32_t>{15}));
  auto g = reg_.Register("Other", "");
  EXPECT_EQ(run(pub, 21, 40), (std::vector<uint32_t>{30})) << "15 s after the last";
  // An attribute set to empty on a feature that has others: nothing new.
  f->SetAttribute("b", "");
  EXPECT_EQ(run(pub, 41, 80), (std::vector<uint32_t>{}));
  EXPECT_EQ(find(reg_, "Explains").Attributes,
            (std::map<std::string, std::string>{{"a", "1"}}))
      << "an empty value for an absent key is not stored";
  f->SetAttribute("a", "2");
  EXPECT_EQ(run(pub, 81, 100), (std::vector<uint32_t>{84}));
  (void)g;
}

class SendLoopTest : public ServiceTest {};

TEST_F(SendLoopTest, PublishesEveryFeatureAndRetriesAFailure) {
  LogCapture log(4);
  core::FakeClock clock(core::ts::Ts(1'700'000'000).Time());
  Registry reg(clock);
  reg.Register("DB Connection", "connection")->SetState(kOk);
  reg.Register("Query Samples", "samples")->SetStateExtra(kTemporaryFailure, 0, "no sniffer");
  svc_->Enqueue(Answer::Status(500));
  core::Chan<core::WallTime> ticks(128);
  for (uint32_t s = 1'700'000'000; s < 1'700'000'060; ++s) {
    ASSERT_TRUE(ticks.TrySend(core::ts::Ts(s).Time()));
  }
  ticks.Close();
  reg.SendLoop("ri-rizar-oreruru", 4, client_, ticks);
  auto reqs = RequestsTo("/hosts/4/agents/ri-rizar-oreruru/features");
  ASSERT_EQ(reqs.size(), 2u) << "the failed publication at 15 s is repeated at 52 s";
  auto body = reqs[1].BodyJson();
  ASSERT_EQ(body.size(), 2u) << reqs[1].body;
  EXPECT_EQ(body[0]["name"], "DB Connection");
  EXPECT_EQ(body[0]["state"], "Ok");
  EXPECT_EQ(body[1]["state"], "TemporaryFailure");
  EXPECT_EQ(body[1]["severity"], "warn");
  EXPECT_EQ(body[1]["extra"], "no sniffer");
  EXPECT_EQ(log.Grep("SendLoop error:").size(), 1u);
  auto pub = log.Grep("features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:\"DB Connection\"");
  EXPECT_EQ(pub.size(), 2u);
}

}  // namespace
}  // namespace agents::features
