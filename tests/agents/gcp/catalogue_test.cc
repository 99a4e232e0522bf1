// catalogue_test.cc: metric naming, unit factors, adaptors and kinds, and the
// descriptor listing over pages.
#include "agents/gcp/catalogue.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "gcp/fake_google.h"
#include "testlib/fdlimit/no_spare_descriptors.h"

namespace agents::gcp {
namespace {

// Name and factor are checked separately for each row. Slashes in the path become dots, and the
// unit may add an ending: quota in By gains ".bytes", while bytes_used stays as it is. Time units
// are all brought to microseconds, so a day gives 86,400 * 1,000,000 = 86'400'000'000.
TEST(Catalogue, NamesAndFactors) {
  struct Case {
    const char* type;
    const char* unit;
    const char* name;  // "" = cannot be used
    // Depends on the unit alone. A rate or a broken annotation gives 0, whereas a type that cannot
    // be named still has the factor of its unit, here 1.
    double factor;
  } cases[] = {
      {"cloudsql.googleapis.com/database/cpu/utilization", "10^2.%", "gcp.apis.cloudsql.database.cpu.utilization.percent", 100},
      {"cloudsql.googleapis.com/database/disk/bytes_used", "By", "gcp.apis.cloudsql.database.disk.bytes_used", 1},
      {"cloudsql.googleapis.com/database/memory/quota", "By", "gcp.apis.cloudsql.database.memory.quota.bytes", 1},
      {"cloudsql.googleapis.com/database/uptime", "s", "gcp.apis.cloudsql.database.uptime.time_us", 1'000'000},
      {"cloudsql.googleapis.com/database/age", "d", "gcp.apis.cloudsql.database.age.time_us", 86'400'000'000.0},
      {"cloudsql.googleapis.com/database/lag", "ms", "gcp.apis.cloudsql.database.lag.time_us", 1000},
      {"cloudsql.googleapis.com/database/lat", "us", "gcp.apis.cloudsql.database.lat.time_us", 1},
      {"cloudsql.googleapis.com/database/up", "1", "gcp.apis.cloudsql.database.up", 1},
      {"cloudsql.googleapis.com/database/up", "", "gcp.apis.cloudsql.database.up", 1},
      {"cloudsql.googleapis.com/database/postgresql/num_backends", "{connection}", "gcp.apis.cloudsql.database.postgresql.num_backends", 1},
      {"cloudsql.googleapis.com/database/network/sent", "By{egress}", "gcp.apis.cloudsql.database.network.sent.bytes", 1},
      {"cloudsql.googleapis.com/database/Weird-Name/x", "1", "gcp.apis.cloudsql.database.weird_name.x", 1},
      {"cloudsql.googleapis.com/database/net/rate", "By/s", "", 0},      // rates are unsupported
      {"cloudsql.googleapis.com/database/x", "{broken", "", 0},          // invalid annotation
      {"cloudsql.googleapis.com/database/x", "}{", "", 0},
      {"cloudsql.example.com/database/x", "1", "", 1},                   // outside the API domain
      {"cloudsql.googleapis.com", "1", "", 1},                           // no "/"
      {"cloudsql.googleapis.com/database/", "1", "", 1},                 // would end with "."
      {"cloudsql.googleapis.com/database//x", "1", "", 1},               // would hold ".."
      {".googleapis.com/database/x", "1", "", 1},                        // no service
      {"cloudsql.googleapis.com/", "1", "", 1},                          // no path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convertGCMetricNameToKTR(c.type, c.unit), c.name) << c.type << " " << c.unit;
    // An exact comparison works because the factors are whole numbers that a double holds exactly.
    EXPECT_EQ(getUnitFactor(c.unit), c.factor) << c.unit;
  }
  // A share of 0.37 becomes 37 percent.
  EXPECT_DOUBLE_EQ(0.37 * getUnitFactor("10^2.%"), 37);
}

// Annotations in braces are removed wherever they stand, before or after the unit. What is left is
// the unit, and it may be empty.
TEST(Catalogue, NormalizeUnit) {
  EXPECT_EQ(*normalizeUnit("{annotation}"), "");
  EXPECT_EQ(*normalizeUnit("By{x}"), "By");
  EXPECT_EQ(*normalizeUnit("{a}By{b}"), "By");
  // Braces that never close, or that close before they open, are errors rather than text to keep.
  for (const char* bad : {"{", "By{", "}{", "a}b{c"}) {
    auto r = normalizeUnit(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "invalid annotation");
  }
}

// An adaptor turns a typed value into a number and gives 0 for a value of another type. That 0
// looks like a real reading of 0, so adaptorReads is what tells the two apart.
TEST(Catalogue, AdaptorsAndKinds) {
  ::gcp::TypedValue d{0.5}, i{int64_t{7}}, t{true}, f{false};
  EXPECT_EQ(getTypeAdaptor("DOUBLE")(d), 0.5);
  EXPECT_EQ(getTypeAdaptor("DOUBLE")(i), 0);
  EXPECT_EQ(getTypeAdaptor("INT64")(i), 7);
  EXPECT_EQ(getTypeAdaptor("INT64")(d), 0);  // a double in an INT64 metric gives 0
  EXPECT_EQ(getTypeAdaptor("BOOL")(t), 1);
  EXPECT_EQ(getTypeAdaptor("BOOL")(f), 0);
  EXPECT_EQ(getTypeAdaptor("BOOL")(i), 0);
  EXPECT_EQ(getTypeAdaptor("STRING"), nullptr);
  EXPECT_EQ(getTypeAdaptor("DISTRIBUTION"), nullptr);
  // Type names are matched with their case.
  EXPECT_EQ(getTypeAdaptor("double"), nullptr);
  // Only a value of the adaptor's own type is a reading.
  ::gcp::TypedValue none{}, text{std::string("x")}, dist{::gcp::TypedValue::Other{}};
  struct {
    const char* type;
    const ::gcp::TypedValue& v;
    // True only when the value holds the adaptor's own type. A BOOL of false converts to 0 and is
    // still a reading; an integer given to the BOOL adaptor also converts to 0 and is not.
    bool reads;
  } reads[] = {{"DOUBLE", d, true},     {"DOUBLE", i, false}, {"DOUBLE", dist, false}, {"INT64", i, true},
               {"INT64", d, false},     {"INT64", none, false}, {"BOOL", f, true},      {"BOOL", i, false},
               {"BOOL", text, false}};
  for (const auto& r : reads) EXPECT_EQ(adaptorReads(getTypeAdaptor(r.type), r.v), r.reads) << r.type;
  // Metrics of type STRING or DISTRIBUTION have a null adaptor, so a null has to be accepted here
  // and answered with false.
  EXPECT_FALSE(adaptorReads(nullptr, d));
  EXPECT_EQ(kindFromName("CUMULATIVE"), MetricKind::kCumulative);
  EXPECT_EQ(kindFromName("DELTA"), MetricKind::kDelta);
  EXPECT_EQ(kindFromName("GAUGE"), MetricKind::kGauge);
  // An unknown kind gives no value instead of falling back to one of the three.
  EXPECT_EQ(kindFromName("METRIC_KIND_UNSPECIFIED"), std::nullopt);
}

// Builds a metric client that talks to the fake service, using the fake's settings and a service
// account file it writes. On failure it records a test failure and returns null, so callers check
// the pointer before using it.
std::shared_ptr<::gcp::MetricClient> Client(gcp_test::FakeGoogle& g) {
  ::gcp::ClientOptions o{g.Settings(), xnet::DefaultClient(), nullptr};
  auto c = ::gcp::MetricClient::New(core::Context::Background(), o, g.ServiceAccountFile(gcp_test::TempDir("cat")));
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

// The listing has to follow the page token and join the pages in order: two descriptors from the
// first and one from the second make three.
TEST(GetMetricList, DescriptorsOverTwoPages) {
  gcp_test::FakeGoogle g;
  g.SetApi([](const gcp_test::Recorded& r) {
    EXPECT_EQ(gcp_test::Param(r.query, "filter"), R"(metric.type=starts_with("cloudsql.googleapis.com/"))");
    // A request without the token gets the first page, which hands out "next". The second page
    // carries no token, and that ends the listing.
    if (gcp_test::Param(r.query, "pageToken") != "next") {
      return gcp_test::Answer::Json(200, R"({"metricDescriptors":[
        {"type":"cloudsql.googleapis.com/database/up","unit":"1","valueType":"INT64","metricKind":"GAUGE"},
        {"type":"cloudsql.googleapis.com/database/cpu/utilization","unit":"10^2.%","valueType":"DOUBLE","metricKind":"GAUGE"}],
        "nextPageToken":"next"})");
    }
    return gcp_test::Answer::Json(200, R"({"metricDescriptors":[
        {"type":"cloudsql.googleapis.com/database/network/received_bytes_count","unit":"By","valueType":"INT64","metricKind":"DELTA"}]})");
  });
  auto c = Client(g);
  ASSERT_TRUE(c);
  auto list = getMetricList(core::Context::Background(), *c, "proj-1", MonitoredResourceType::kCloudSqlDatabase);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].Type, "cloudsql.googleapis.com/database/up");
  EXPECT_EQ((*list)[1].Unit, "10^2.%");
  EXPECT_EQ((*list)[2].MetricKind, "DELTA");
  EXPECT_EQ((*list)[2].ValueType, "INT64");
  // One request for each page, and none after the last.
  EXPECT_EQ(g.ApiRequests(), 2);
}

// Two different failures: an answer of 403 from the service, and a resource type that
// getMetricList does not support.
TEST(GetMetricList, Errors) {
  gcp_test::FakeGoogle g;
  g.SetApi([](const gcp_test::Recorded&) { return gcp_test::ApiErrorAnswer(403, "PERMISSION_DENIED", "denied"); });
  auto c = Client(g);
  ASSERT_TRUE(c);
  auto list = getMetricList(core::Context::Background(), *c, "proj-1", MonitoredResourceType::kCloudSqlDatabase);
  ASSERT_FALSE(list);
  // Finding the text at position 0 makes this a prefix check; the description of the request that
  // follows is left open. The 403 appears under its RPC name, PermissionDenied.
  EXPECT_EQ(list.error().text().rfind(
                "ListMetricDescriptors Next() err=\"rpc error: code = PermissionDenied desc = denied\" for \"name:", 0),
            0u)
      << list.error().text();
  // The same list variable is reused. The message names the type by its enum number, 1 for
  // kComputeInstance.
  list = getMetricList(core::Context::Background(), *c, "proj-1", MonitoredResourceType::kComputeInstance);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "unsupported resourceType 1");
}

// A list whose connection (to the token endpoint or the API) cannot be
// opened for want of descriptors fails as that shortage, which the set-up
// tells by the error's kind and tries again; with descriptors again the same
// client lists. The child's part of the test below: 0 when so, else the
// step that failed.
int listShortOfDescriptors() {
  gcp_test::FakeGoogle g;  // stopped before the child exits, its threads joined
  g.SetApi([](const gcp_test::Recorded&) { return gcp_test::Answer::Json(200, "{}"); });
  // Made while descriptors are still to be had, so that the shortage below meets the listing and
  // not the set-up of the client.
  auto c = Client(g);
  if (!c) return 2;
  // Starts as an error only so that it can be declared outside the block and still be read after
  // it.
  core::Result<std::vector<PlainMetricDescriptor>> list = core::Error("");
  {
    // Holds the shortage for the length of this block. The checks and the second listing run after
    // it has ended.
    testlib::NoSpareDescriptors none;
    if (!none.ok()) return 3;
    list = getMetricList(core::Context::Background(), *c, "proj-1", MonitoredResourceType::kCloudSqlDatabase);
  }
  if (list) return 4;
  if (!core::IsResourceShortage(list.error())) return 5;
  // No request may have reached the API, which shows that the failure came from opening a
  // connection and not from an answer.
  if (g.ApiRequests() != 0) return 6;
  list = getMetricList(core::Context::Background(), *c, "proj-1", MonitoredResourceType::kCloudSqlDatabase);
  // The answer "{}" holds no descriptors, and an empty list counts as success. Exactly one request
  // shows that the second call did reach the service.
  if (!list || g.ApiRequests() != 1) return 7;
  return 0;
}

TEST(GetMetricList, ConnectionShortOfDescriptorsIsAShortage) {
  // This style starts the test program afresh for the child instead of continuing from a plain
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The shortage is confined to a child process, so the other tests keep their descriptors. The
  // exit code is the function's result, and a failure therefore names the step: 5, for example,
  // means the error was not recognised as a shortage.
  EXPECT_EXIT(std::exit(listShortOfDescriptors()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace agents::gcp
