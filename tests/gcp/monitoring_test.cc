// monitoring_test.cc: Monitoring v3 lists against the fake: paging, the
// bearer token, error answers mapped to codes, malformed pages.
#include "gcp/monitoring.h"

#include <gtest/gtest.h>

#include <map>

#include "gcp/fake_google.h"

namespace gcp {
namespace {

using gcp_test::Answer;
using gcp_test::FakeGoogle;
using gcp_test::Param;
using gcp_test::Recorded;

std::shared_ptr<MetricClient> NewClient(FakeGoogle& g) {
  std::string dir = gcp_test::TempDir("mon");
  ClientOptions o{g.Settings(), xnet::DefaultClient(), nullptr};
  auto c = MetricClient::New(core::Context::Background(), o, g.ServiceAccountFile(dir));
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

template <typename T>
std::vector<T> Drain(Iterator<T>& it, core::Error* end) {
  std::vector<T> out;
  for (;;) {
    auto v = it.Next();
    if (!v) {
      *end = v.error();
      return out;
    }
    out.push_back(std::move(*v));
  }
}

TEST(Monitoring, DescriptorsFollowPageTokensWithOneToken) {
  FakeGoogle g;
  g.SetApi([](const Recorded& r) {
    EXPECT_EQ(r.path, "/v3/projects/proj-1/metricDescriptors");
    EXPECT_EQ(Param(r.query, "filter"), R"(metric.type=starts_with("cloudsql.googleapis.com/"))");
    if (Param(r.query, "pageToken").empty()) {
      return Answer::Json(200, R"({"metricDescriptors":[{"type":"a","unit":"By","valueType":"INT64","metricKind":"GAUGE"}],"nextPageToken":"p2"})");
    }
    EXPECT_EQ(Param(r.query, "pageToken"), "p2");
    return Answer::Json(200, R"({"metricDescriptors":[{"type":"b","unit":"s","valueType":"DOUBLE","metricKind":"DELTA"}]})");
  });
  auto c = NewClient(g);
  ASSERT_TRUE(c);
  for (int round = 0; round < 3; ++round) {
    auto it = c->ListMetricDescriptors(core::Context::Background(),
                                       {"projects/proj-1", R"(metric.type=starts_with("cloudsql.googleapis.com/"))"});
    core::Error end("");
    auto all = Drain(it, &end);
    EXPECT_TRUE(end.Is(ErrDone())) << end.text();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].type, "a");
    EXPECT_EQ(all[1].metric_kind, "DELTA");
    auto again = it.Next();  // the end stays the end
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(ErrDone()));
  }
  EXPECT_EQ(g.ApiRequests(), 6);
  EXPECT_EQ(g.TokenRequests(), 1);  // one token serves every call
}

TEST(Monitoring, TimeSeriesRequestCarriesFilterAndInterval) {
  FakeGoogle g;
  g.SetApi([](const Recorded& r) {
    EXPECT_EQ(r.path, "/v3/projects/proj-1/timeSeries");
    EXPECT_EQ(Param(r.query, "filter"), R"(metric.type="x")");
    EXPECT_EQ(Param(r.query, "interval.startTime"), "2024-05-01T10:00:00Z");
    EXPECT_EQ(Param(r.query, "interval.endTime"), "2024-05-01T10:05:00Z");
    return Answer::Json(200, R"({"timeSeries":[{"points":[{"interval":{"startTime":"2024-05-01T10:03:00Z","endTime":"2024-05-01T10:04:00Z"},"value":{"int64Value":"120"}}]}]})");
  });
  auto c = NewClient(g);
  ASSERT_TRUE(c);
  auto it = c->ListTimeSeries(core::Context::Background(),
                              {"projects/proj-1", R"(metric.type="x")",
                               core::WallTime(std::chrono::seconds(1714557600)),
                               core::WallTime(std::chrono::seconds(1714557900))});
  core::Error end("");
  auto all = Drain(it, &end);
  EXPECT_TRUE(end.Is(ErrDone()));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(all[0].points[0].value->v), 120);
}

TEST(Monitoring, ErrorAnswersAndBrokenPagesCarryCodes) {
  struct Case {
    Answer answer;
    Code code;
  } cases[] = {
      {gcp_test::ApiErrorAnswer(404, "NOT_FOUND", "no metric"), Code::kNotFound},
      {gcp_test::ApiErrorAnswer(400, "INVALID_ARGUMENT", "bad filter"), Code::kInvalidArgument},
      {gcp_test::ApiErrorAnswer(499, "CANCELLED", "cancelled"), Code::kCanceled},
      {gcp_test::ApiErrorAnswer(429, "RESOURCE_EXHAUSTED", "quota"), Code::kResourceExhausted},
      {Answer::Status(503), Code::kUnavailable},               // no body: from the HTTP status
      {Answer::Json(200, "{\"timeSeries\":[{"), Code::kInternal},  // cut off
      {Answer::Json(200, R"({"timeSeries":{}})"), Code::kInternal},
      {Answer::Json(200, R"({"timeSeries":[{"points":[{"value":{"int64Value":"x"}}]}]})"), Code::kInternal},
  };
  FakeGoogle g;
  auto c = NewClient(g);
  ASSERT_TRUE(c);
  for (const auto& cs : cases) {
    g.SetApi([a = cs.answer](const Recorded&) { return a; });
    auto it = c->ListTimeSeries(core::Context::Background(), {"projects/p", "f", {}, {}});
    auto v = it.Next();
    ASSERT_FALSE(v);
    EXPECT_EQ(CodeOf(v.error()), cs.code) << v.error().text();
  }
}

// A token that the API refuses is not used again: one answered without a
// lifetime (kept for good) that was replaced meanwhile would otherwise fail
// every later call.
TEST(Monitoring, RefusedTokenIsReplacedAtTheNextCall) {
  FakeGoogle g;
  g.SetTokenLifetime(0);  // no usable "expires_in"
  g.SetApi([](const Recorded&) { return Answer::Json(200, R"({"timeSeries":[]})"); });
  auto c = NewClient(g);
  ASSERT_TRUE(c);
  auto list = [&] { return c->ListTimeSeries(core::Context::Background(), {"projects/p", "f", {}, {}}).Next(); };
  auto v = list();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrDone())) << v.error().text();
  // Someone else's token takes the place of ours at the fake.
  std::string dir = gcp_test::TempDir("other");
  auto other = CredentialsFromFile(g.ServiceAccountFile(dir), {g.Settings(), xnet::DefaultClient(), nullptr});
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->tokens->GetToken(core::Context::Background()));
  v = list();
  ASSERT_FALSE(v);
  EXPECT_EQ(CodeOf(v.error()), Code::kUnauthenticated) << v.error().text();
  v = list();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrDone())) << v.error().text();
  EXPECT_EQ(g.TokenRequests(), 3);
}

// A page token sent before, whether the page names its own (same, same) or
// an earlier one's (a, b, a), leads back to pages already read: the list
// ends with an error after the new page's items, each item given once,
// instead of reading the same pages again up to the page limit.
TEST(Monitoring, RepeatedPageTokenEndsTheList) {
  struct Row {
    std::string name;
    std::map<std::string, std::string> next;  // page token -> the next one it names
    std::vector<std::string> items;           // metric types, one per page, in order
    int requests;
  } rows[] = {
      {"its own", {{"", "same"}, {"same", "same"}}, {"p", "psame"}, 2},
      {"an earlier one's", {{"", "a"}, {"a", "b"}, {"b", "a"}}, {"p", "pa", "pb"}, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeGoogle g;
    g.SetApi([&r](const Recorded& rec) {
      std::string token = Param(rec.query, "pageToken");
      return Answer::Json(200, R"({"metricDescriptors":[{"type":"p)" + token + R"("}],"nextPageToken":")" +
                                   r.next.at(token) + R"("})");
    });
    auto c = NewClient(g);
    ASSERT_TRUE(c);
    auto it = c->ListMetricDescriptors(core::Context::Background(), {"projects/p", "f"});
    core::Error end("");
    auto all = Drain(it, &end);
    EXPECT_EQ(CodeOf(end), Code::kInternal) << end.text();
    std::vector<std::string> types;
    for (const auto& d : all) types.push_back(d.type);
    EXPECT_EQ(types, r.items);
    EXPECT_EQ(g.ApiRequests(), r.requests);
  }
}

// A project id from configuration cannot change the request's path.
TEST(Monitoring, UnsafeNamesAreRefusedBeforeAnyRequest) {
  FakeGoogle g;
  auto c = NewClient(g);
  ASSERT_TRUE(c);
  for (const char* name : {"projects/../x", "projects/a?b", "projects/a b", "", "/projects/a", "projects/a#"}) {
    auto it = c->ListTimeSeries(core::Context::Background(), {name, "f", {}, {}});
    auto v = it.Next();
    ASSERT_FALSE(v);
    EXPECT_EQ(CodeOf(v.error()), Code::kInvalidArgument) << name;
  }
  EXPECT_EQ(g.ApiRequests(), 0);
}

TEST(Monitoring, ClosedClientCallsAreCanceled) {
  FakeGoogle g;
  auto c = NewClient(g);
  ASSERT_TRUE(c);
  c->Close();
  auto it = c->ListMetricDescriptors(core::Context::Background(), {"projects/p", "f"});
  auto v = it.Next();
  ASSERT_FALSE(v);
  EXPECT_EQ(CodeOf(v.error()), Code::kCanceled);
}

}  // namespace
}  // namespace gcp
