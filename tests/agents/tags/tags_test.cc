// The tag synchroniser: the cleaning table, merging of sources, mirror mode,
// order-insensitive comparison and the retry of a failed update.
#include "agents/tags/tags.h"

#include <gtest/gtest.h>

#include "agents/checkin/harness.h"
#include "core/task.h"
#include "core/ts/ts.h"

namespace agents::tags {
namespace {

using namespace std::chrono_literals;
using agents::testing::Answer;
using agents::testing::LogCapture;
using agents::testing::ServiceTest;
using agents::testing::WaitUntil;
using api_client::Tag;
using api_client::TagsPayload;

TagsPayload payload(std::vector<Tag> tags) {
  TagsPayload p;
  p.Additions = std::move(tags);
  return p;
}

TEST(CleanTags, Table) {
  struct Case {
    std::string key, value;
    std::string want_key, want_value;  // want_key empty: dropped
  };
  for (const Case& c : std::vector<Case>{
           {"env name", "a/b", "env_name", "a_b"},
           {"ok.key,1:x_y#z-w", "v", "ok.key,1:x_y#z-w", "v"},
           {"caf\xc3\xa9", "\xe2\x82\xac" "5", "caf_", "_5"},  // one "_" per character
           {"\xff\xfe", "x", "__", "x"},                       // one per invalid byte
           {"@@@", "x", "___", "x"},                           // all outside the set: kept
           {"", "x", "", ""},                                  // empty key: dropped
           {"k", "", "k", ""},
       }) {
    auto got = CleanTags({Tag{c.key, c.value}});
    if (c.want_key.empty()) {
      EXPECT_TRUE(got.empty()) << c.key;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.key;
    EXPECT_EQ(got[0].Key, c.want_key);
    EXPECT_EQ(got[0].Value, c.want_value);
  }
}

TEST(CleanTags, SameKeyKeepsTheGreatestValue) {
  auto got = CleanTags({Tag{"role", "primary"}, Tag{"role", "replica"}, Tag{"role", "a"},
                        Tag{"ro le", "x"}, Tag{"ro/le", "y"}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Key, "ro_le");
  EXPECT_EQ(got[0].Value, "y");
  EXPECT_EQ(got[1].Value, "replica");
}

TEST(SameTags, OrderDoesNotMatter) {
  std::vector<Tag> a{{"a", "1"}, {"b", "2"}};
  std::vector<Tag> b{{"b", "2"}, {"a", "1"}};
  EXPECT_TRUE(SameTags(a, b));
  EXPECT_FALSE(SameTags(a, {{"a", "1"}}));
  EXPECT_FALSE(SameTags(a, {{"a", "1"}, {"b", "3"}}));
}

class SyncerTest : public ServiceTest {
 protected:
  std::vector<core::Json> sent() {
    std::vector<core::Json> out;
    for (auto& r : RequestsTo("/hosts/5/tags")) {
      EXPECT_EQ(r.method, "PUT");
      out.push_back(r.BodyJson());
    }
    return out;
  }
  void store(TagSyncer& s, const std::string& source, core::Chan<TagsPayload>& ch, TagsPayload p) {
    std::vector<Tag> want = CleanTags(p.Additions.value_or(std::vector<Tag>{}));
    ASSERT_TRUE(ch.Send(std::move(p)));
    ASSERT_TRUE(WaitUntil([&] { return s.HasTags(source) && SameTags(s.StoredTags(source), want); }));
  }
};

TEST_F(SyncerTest, MergeSendsOnceForTheSameTagsInAnyOrder) {
  auto s = std::make_shared<TagSyncer>(5, client_, "merge");
  s->SyncOnce();
  EXPECT_TRUE(sent().empty()) << "nothing registered";
  auto host = s->AddSource("HostTags");
  auto cloud = s->AddSource("CloudTags");
  store(*s, "HostTags", host, payload({{"env", "prod"}, {"team", "db"}}));
  s->SyncOnce();
  store(*s, "HostTags", host, payload({{"team", "db"}, {"env", "prod"}}));
  s->SyncOnce();
  ASSERT_EQ(sent().size(), 1u) << "the same tags in another order were sent again";
  auto body = sent()[0];
  EXPECT_EQ(body["additions"].size(), 2u);
  EXPECT_TRUE(body["removals"].empty()) << body.dump();
  // A source that closes right after sending keeps its tags.
  ASSERT_TRUE(cloud.Send(payload({{"region", "eu"}})));
  cloud.Close();
  ASSERT_TRUE(WaitUntil([&] { return s->Sources()["CloudTags"] == false; }));
  s->SyncOnce();
  s->SyncOnce();
  ASSERT_EQ(sent().size(), 2u);
  EXPECT_EQ(sent()[1]["additions"].size(), 3u);
  host.Close();
}

TEST_F(SyncerTest, MirrorWaitsForEverySourceAndRemovesTheRest) {
  auto s = std::make_shared<TagSyncer>(5, client_, "mirror");
  auto host = s->AddSource("HostTags");
  auto cloud = s->AddSource("CloudTags");
  store(*s, "HostTags", host, payload({{"env", "prod"}}));
  s->SyncOnce();
  EXPECT_TRUE(sent().empty()) << "CloudTags has not delivered yet";
  store(*s, "CloudTags", cloud, payload({{"az", "b"}}));
  s->SyncOnce();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent()[0]["removals"], core::Json::parse(R"(["*"])"));
  host.Close();
  cloud.Close();
}

// One transient error at start must not leave the service without the
// host's tags for the life of the process: a payload is remembered as sent
// only after an error-free 200.
TEST_F(SyncerTest, FailedUpdateIsRetriedAtTheNextSync) {
  LogCapture log(3);
  auto s = std::make_shared<TagSyncer>(5, client_, "merge");
  auto host = s->AddSource("HostTags");
  store(*s, "HostTags", host, payload({{"env", "prod"}}));
  svc_->Enqueue(Answer::Status(502));
  svc_->Enqueue(Answer::Status(204));
  s->SyncOnce();  // error
  s->SyncOnce();  // 204: not the 200 the service answers a stored update with
  s->SyncOnce();  // 200
  s->SyncOnce();  // nothing new
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(log.Grep("can't update tags: HTTP Status Code: 502").size(), 1u);
  EXPECT_EQ(log.Grep("can't update tags: HTTP 204").size(), 1u);
  host.Close();
}

// A failed update leaves the service's tags unknown: a request can be
// stored although its answer is an error or never arrives. When the sources
// then go back to the tags of the last good update, those are sent again
// rather than taken as already there.
TEST_F(SyncerTest, AfterAFailedUpdateTheCurrentTagsAreSentEvenIfUnchanged) {
  struct Case {
    std::string mode;
    Answer failure;
  } cases[] = {
      {"merge", Answer::Status(502)},
      {"merge", Answer::Status(204)},
      {"mirror", Answer::Status(500)},
  };
  for (const Case& c : cases) {
    svc_->Reset();
    auto s = std::make_shared<TagSyncer>(5, client_, c.mode);
    auto host = s->AddSource("HostTags");
    store(*s, "HostTags", host, payload({{"env", "prod"}}));
    s->SyncOnce();  // 200: stored
    store(*s, "HostTags", host, payload({{"env", "test"}}));
    svc_->Enqueue(c.failure);
    s->SyncOnce();  // fails; the service may hold env:test now
    store(*s, "HostTags", host, payload({{"env", "prod"}}));
    s->SyncOnce();  // back to the last good tags: sent again
    s->SyncOnce();  // now known to be there
    auto bodies = sent();
    ASSERT_EQ(bodies.size(), 3u) << c.mode << " " << c.failure.status;
    EXPECT_EQ(bodies[2]["additions"], core::Json::parse(R"([{"key":"env","value":"prod"}])"))
        << bodies[2].dump();
    host.Close();
  }
}

TEST_F(SyncerTest, SourceClosedWithoutTagsIsForgotten) {
  auto s = std::make_shared<TagSyncer>(5, client_, "mirror");
  auto a = s->AddSource("getSizeMetrics");
  a.Close();
  ASSERT_TRUE(WaitUntil([&] { return s->Sources().empty(); }));
  auto b = s->AddSource("getSizeMetrics");  // the name is free again
  b.Close();
}

TEST_F(SyncerTest, NewSyncerSyncsEverySixtiethTick) {
  core::Chan<core::WallTime> source(1);
  auto ticker = core::polytick::NewManual(source);
  auto s = NewSyncer(5, ticker.Subscribe("TagSyncer"), client_, "merge");
  auto host = s->AddSource("HostTags");
  ASSERT_TRUE(host.Send(payload({{"env", "prod"}})));
  host.Close();
  uint32_t t = 1'700'000'000;
  ASSERT_TRUE(WaitUntil([&] {
    source.TrySend(core::ts::Ts(t++).Time());
    return !sent().empty();
  }));
  EXPECT_GE(t - 1'700'000'000, 60u);
  source.Close();
  ASSERT_TRUE(WaitUntil([&] { return !ticker.IsSubscribed("TagSyncer"); }));
}

}  // namespace
}  // namespace agents::tags
