// records_test.cc: golden JSON texts of the service's records, their edge
// values, and reading them back.
#include <gtest/gtest.h>

#include <cmath>

#include "api-client/event_records.h"
#include "api-client/host_records.h"

namespace api_client {
namespace {

using core::record::Decode;
using core::record::Encode;
using core::record::Form;

// Encodes a value in the given form, the service form by default, and returns the JSON text. A
// refused encoding is recorded as a non-fatal failure and gives an empty string, so the caller's
// comparison fails too and the value of a failed result is never read.
template <class T>
std::string golden(const T& v, Form f = Form::kService) {
  auto r = Encode(v, f);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::string();
}

// The largest unsigned 64-bit number. A double cannot hold it exactly, so an id that passed
// through floating point would come back as 18446744073709551616 and break the golden texts.
constexpr uint64_t kMaxId = 18446744073709551615u;

TEST(RecordsTest, Event) {
  Event e;
  // A default event shows which keys survive without a value: category, action, alert, internal
  // and resolved are left out, while the others are written as zero or empty text. The digest is a
  // quoted "0" even then.
  EXPECT_EQ(golden(e),
            R"({"start":0,"uuid":"","host":0,"type":"","group":"","metric":"","duration":0,)"
            R"("level":"","score":0,"digest":"0","message":"","meta":""})");
  e.Start = 1700000000;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = kMaxId;
  e.Type = "High Distinct Tag Rate";
  e.Category = "stall";
  e.Group = "system";
  e.Metric = "pgsql.status.questions";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 0.75;
  e.Digest = kMaxId;
  e.Message = "<b>&</b>";
  // Meta is a plain string that happens to hold JSON, so its quotes are escaped and it is not
  // nested as an object. The Objects field of Assert behaves the other way.
  e.Meta = "{\"k\":1}";
  e.Action = "restart";
  e.Alert = 4294967295u;
  e.Internal = true;
  e.Resolved = true;
  EXPECT_EQ(golden(e),
            R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":18446744073709551615,)"
            R"("type":"High Distinct Tag Rate","category":"stall","group":"system",)"
            R"("metric":"pgsql.status.questions","duration":1,"level":"warn","score":0.75,)"
            R"("digest":"18446744073709551615","message":"\u003cb\u003e\u0026\u003c/b\u003e",)"
            R"("meta":"{\"k\":1}","action":"restart","alert":4294967295,"internal":true,"resolved":true})");
  Event back;
  ASSERT_TRUE(Decode(golden(e), back).ok());
  // Comparing the two encoded texts covers the whole record at once: a value lost in decoding
  // would make its key vanish or fall back to zero in the second text.
  EXPECT_EQ(golden(back), golden(e));
  // The query id is read only from its quoted form.
  Event bare;
  EXPECT_FALSE(Decode(R"({"digest":18446744073709551615})", bare).ok());
}

TEST(RecordsTest, NaNRefused) {
  Event e;
  // JSON has no literal for NaN or infinity, so encoding has to fail with an error instead of
  // writing a text that no reader could parse.
  e.Score = std::nan("");
  auto r = Encode(e);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "json: unsupported value: NaN");
  QuerySample s;
  s.Latency = -INFINITY;
  // The bad sample is the second element, after a good one, so an error inside a list must fail
  // the encoding as a whole.
  EXPECT_EQ(Encode(std::vector<QuerySample>{QuerySample{}, s}).error().text(),
            "json: unsupported value: -Inf");
}

TEST(RecordsTest, Assert) {
  Assert a;
  a.Host = 7;
  a.AssertType = 2;
  a.CheckTs = 100;
  a.LastSeen = 99;
  a.Suppressed = 255;
  a.UserSuppressed = 3;
  a.Condition = "agent.db.connection";
  a.Message = "cannot connect";
  a.Severity = "warn";
  // The zero id and the false passed flag are still written, but objectsID and objects are left
  // out until they are set.
  EXPECT_EQ(golden(a),
            R"({"id":0,"host":7,"assertType":2,"checkTs":100,"lastSeen":99,"passed":false,)"
            R"("suppressed":255,"userSuppressed":3,"condition":"agent.db.connection",)"
            R"("message":"cannot connect","severity":"warn"})");
  a.ID = kMaxId;
  a.Passed = true;
  a.ObjectsID = kMaxId;
  a.Objects.text = "{ \"tables\" : [ \"a<b\" , 1 ] }";
  EXPECT_EQ(golden(a),
            R"({"id":18446744073709551615,"host":7,"assertType":2,"checkTs":100,"lastSeen":99,)"
            R"("passed":true,"suppressed":255,"userSuppressed":3,"condition":"agent.db.connection",)"
            R"("message":"cannot connect","severity":"warn","objectsID":18446744073709551615,)"
            R"("objects":{"tables":["a\u003cb",1]}})");
  // Since the text becomes part of the record's own JSON, a fragment that does not parse must be
  // refused, or the record around it would be unreadable.
  a.Objects.text = "{broken";
  EXPECT_FALSE(Encode(a).ok());
}

TEST(RecordsTest, Query) {
  Query q;
  // This id is written in quotes, unlike the ids of Assert and Host, which are bare numbers. The
  // last check of this test shows that a bare number is refused when read.
  q.Id = kMaxId;
  q.Created = 5;
  q.Type = "select";
  q.Digest = "SELECT * FROM t WHERE a = ?";
  EXPECT_EQ(golden(q),
            R"({"id":"18446744073709551615","created":5,"type":"select",)"
            R"("digest":"SELECT * FROM t WHERE a = ?","tags":null})");
  // An unset map is written as null and a set but empty one as {}, so the two states stay
  // distinct.
  q.Tags = std::map<std::string, std::vector<std::string>>{};
  // Cutting from the tags key to the end works because it is the last key. Were it missing, find
  // would give npos and substr would throw.
  EXPECT_EQ(golden(q).substr(golden(q).find("\"tags\"")), R"("tags":{}})");
  // The map sorts its keys, so app comes before z whatever the order here, and a tag without
  // values is written as [].
  q.Tags = std::map<std::string, std::vector<std::string>>{{"z", {}}, {"app", {"a", "b"}}};
  EXPECT_EQ(golden(q).substr(golden(q).find("\"tags\"")), R"("tags":{"app":["a","b"],"z":[]}})");
  Query back;
  ASSERT_TRUE(Decode(golden(q), back).ok());
  EXPECT_EQ(back.Id, kMaxId);
  EXPECT_FALSE(Decode(R"({"id":18446744073709551615})", back).ok());
}

// A sample with its optional parts filled in, shared by the tests of both forms so that their
// golden texts can be compared key by key.
QuerySample fullSample() {
  QuerySample s;
  s.Query = kMaxId;
  s.Database = "app";
  s.User = "alice";
  s.Origin = "10.0.0.1:5000";
  s.ApplicationName = "psql";
  s.Host = 7;
  s.Ts = 1700000000;
  s.Latency = 0.0015;
  s.Text = "SELECT 1 -- <x>";
  s.Truncated = true;
  s.SampleError = "canceled";
  s.SampleWarnings = 2;
  s.Plan = R"({"Plan":{"Node Type":"Result"}})";
  s.FailedRules = std::vector<RuleResult>{{"r1", ""}, {"r2", "too long"}};
  s.ExplainError = api_client::ExplainError{1, "42P01", "relation \"x\" does not exist"};
  s.ConnectionId = "123";
  // Two unprintable bytes, which show whether this value is treated as binary: the field name form
  // writes them as base64, AQI=.
  s.Internal = {{"client", "\x01\x02"}};
  s.TextEmptyReason = "none";
  return s;
}

TEST(RecordsTest, QuerySampleServiceForm) {
  // FailedRules is written as null when unset, while the plan, the errors and the connection id
  // are left out. Its key keeps the capital letter among the lower-case ones.
  EXPECT_EQ(golden(QuerySample{}),
            R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,)"
            R"("latency":0,"text":"","truncated":false,"FailedRules":null})");
  // The text travels as base64, so its < and > need no escapes, while the plan stays an escaped
  // string. The first rule has no message and loses that key, and Internal does not appear.
  EXPECT_EQ(golden(fullSample()),
            R"({"query":"18446744073709551615","db":"app","user":"alice","origin":"10.0.0.1:5000",)"
            R"("applicationName":"psql","host":7,"ts":1700000000,"latency":0.0015,)"
            R"("text":"U0VMRUNUIDEgLS0gPHg+","truncated":true,"sampleerror":"canceled",)"
            R"("samplewarnings":2,"plan":"{\"Plan\":{\"Node Type\":\"Result\"}}",)"
            R"("FailedRules":[{"id":"r1"},{"id":"r2","message":"too long"}],)"
            R"("explainError":{"code":1,"codeStr":"42P01","message":"relation \"x\" does not exist"},)"
            R"("connectionId":"123","textEmptyReason":"none"})");
  QuerySample s;
  s.FailedRules = std::vector<RuleResult>{};
  EXPECT_NE(golden(s).find(R"("FailedRules":[])"), std::string::npos);
  // Internal attributes never leave the agent, even when a reader offers them.
  QuerySample back;
  // The offered value is valid base64, so the empty result comes from ignoring the key and not
  // from a failed decoding. The query id beside it is still read.
  ASSERT_TRUE(Decode(R"({"Internal":{"k":"dg=="},"query":"5"})", back).ok());
  EXPECT_TRUE(back.Internal.empty());
  EXPECT_EQ(back.Query, 5u);
}

TEST(RecordsTest, QuerySampleFieldNameForm) {
  // Besides the key names, this form differs in three ways: the query id is a bare number, the
  // empty message of rule r1 is written, and Internal is included.
  EXPECT_EQ(golden(fullSample(), Form::kFieldNames),
            R"({"Query":18446744073709551615,"Database":"app","User":"alice","Origin":"10.0.0.1:5000",)"
            R"("ApplicationName":"psql","Host":7,"Ts":1700000000,"Latency":0.0015,)"
            R"("Text":"U0VMRUNUIDEgLS0gPHg+","Truncated":true,"SampleError":"canceled",)"
            R"("SampleWarnings":2,"Plan":"{\"Plan\":{\"Node Type\":\"Result\"}}",)"
            R"("FailedRules":[{"Id":"r1","Message":""},{"Id":"r2","Message":"too long"}],)"
            R"("ExplainError":{"Code":1,"CodeStr":"42P01","Message":"relation \"x\" does not exist"},)"
            R"("ConnectionId":"123","Internal":{"client":"AQI="},"TextEmptyReason":"none"})");
  QuerySample back;
  ASSERT_TRUE(Decode(golden(fullSample(), Form::kFieldNames), back, Form::kFieldNames).ok());
  // This comparison uses the service form, which leaves Internal out, so the next line has to
  // check those bytes separately.
  EXPECT_EQ(golden(back), golden(fullSample()));
  EXPECT_EQ(back.Internal.at("client"), "\x01\x02");
}

TEST(RecordsTest, CanExplain) {
  QuerySample ok;
  ok.Text = "select 1";
  EXPECT_TRUE(ok.CanExplain());
  QuerySample truncated = ok;
  truncated.Truncated = true;
  QuerySample failed = ok;
  failed.SampleError = "boom";
  // The default sample has no text, which alone rules out an explain; the other two have text but
  // are truncated or carry a sampling error.
  QuerySample empty;
  for (const auto& s : {truncated, failed, empty}) EXPECT_FALSE(s.CanExplain());
}

TEST(RecordsTest, ExplainError) {
  EXPECT_EQ(golden(api_client::ExplainError{}), R"({"code":0,"codeStr":"","message":""})");
  // The message holds a real line break, which becomes the two characters \n in the JSON. A
  // negative code is kept as it is.
  EXPECT_EQ(golden(api_client::ExplainError{-1, "XX000", "a\nb"}),
            R"({"code":-1,"codeStr":"XX000","message":"a\nb"})");
}

TEST(RecordsTest, AgentStatus) {
  AgentStatus s;
  EXPECT_EQ(golden(s), R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})");
  s.Pid = 4242;
  s.Version = "1.2.3";
  s.Started = 1700000000;
  s.Sha = "abc123";
  s.Ts = 1700000060;
  s.Tasks = std::vector<AgentTaskStatus>{{"SendLoop", "OK", "", 1700000060},
                                         {"pollers", "Error", "pq: boom", 1700000059}};
  EXPECT_EQ(golden(s),
            R"({"pid":4242,"version":"1.2.3","started":1700000000,"sha":"abc123","ts":1700000060,)"
            R"("tasks":[{"name":"SendLoop","status":"OK","event":"","ts":1700000060},)"
            R"({"name":"pollers","status":"Error","event":"pq: boom","ts":1700000059}]})");
  // A set but empty task list gives [], whereas the default status above gives null.
  s.Tasks = std::vector<AgentTaskStatus>{};
  EXPECT_NE(golden(s).find(R"("tasks":[])"), std::string::npos);
}

TEST(RecordsTest, AgentFeature) {
  // The fields are filled by position, and the nullopt stands in the place of the attributes, so
  // that key is missing from the text.
  AgentFeature f{"Query Samples", "Query samples", "Enabled", "info", "x", std::nullopt, 9};
  EXPECT_EQ(golden(f), R"({"name":"Query Samples","description":"Query samples","state":"Enabled",)"
                       R"("severity":"info","extra":"x","ts":9})");
  // An empty map is left out just like an unset one, so a reader cannot tell them apart here,
  // unlike the tags of Query.
  f.Attributes = std::map<std::string, std::string>{};
  EXPECT_EQ(golden(f).find("attributes"), std::string::npos);
}

TEST(RecordsTest, ConfigData) {
  EXPECT_EQ(golden(ConfigData{}), R"({"Elems":null})");
  ConfigData d;
  // The rows separate an absent value, written as null, from an empty one, written as "". An empty
  // source and a false sensitive flag are dropped, and the output follows the key order of the
  // map.
  d.Elems = std::map<std::string, ConfigElem>{{"b-plain", {"x", "", false}},
                                              {"a-full", {"v", "flag", true}},
                                              {"c-absent", {std::nullopt, "env", false}},
                                              {"d-empty", {"", "", false}}};
  EXPECT_EQ(golden(d),
            R"({"Elems":{"a-full":{"value":"v","source":"flag","sensitive":true},)"
            R"("b-plain":{"value":"x"},"c-absent":{"value":null,"source":"env"},"d-empty":{"value":""}}})");
  ConfigData back;
  ASSERT_TRUE(Decode(golden(d), back).ok());
  // Reading back must keep the same distinction: null gives no value, while "" gives a value that
  // is empty.
  EXPECT_FALSE(back.Elems->at("c-absent").Value.has_value());
  EXPECT_EQ(back.Elems->at("d-empty").Value, std::optional<std::string>(""));
}

TEST(RecordsTest, Host) {
  Host h;
  // An unset displayName, options and credentials are left out, while unset bindings and tags are
  // written as null.
  EXPECT_EQ(golden(h),
            R"({"id":0,"uuid":"","created":0,"updated":0,"deleted":0,"lastSeen":0,"parent":0,)"
            R"("cluster":0,"name":"","bindings":null,"type":"","description":"","status":0,"tags":null,)"
            R"("os":"","arch":"","discovered":0,"hidden":false,"isNameUnique":false})");
  h.ID = kMaxId;
  h.UUID = "u";
  h.Created = 1;
  h.Updated = 2;
  h.Deleted = 3;
  h.LastSeen = 4;
  h.Parent = 5;
  h.Cluster = 6;
  h.Name = "db1";
  // Setting the name to empty text is not the same as leaving it unset: the key now appears with
  // "".
  h.DisplayName = "";
  h.Bindings = std::vector<std::string>{"127.0.0.1:5432"};
  h.Type = "pgsql";
  h.Description = "PostgreSQL 15.4";
  h.Status = -1;
  // Tags are arbitrary JSON values, so a string, a number, null and an object must each pass
  // through unchanged.
  h.Tags = std::vector<core::Json>{core::Json("env:prod"), core::Json(1), core::Json(nullptr),
                                   core::Json::parse(R"({"k":"v"})")};
  h.Os = "linux";
  h.Arch = "amd64";
  h.Options = std::map<std::string, std::string>{{"o", "1"}};
  // Set but empty, so the key is still left out of the text, unlike the empty displayName.
  h.Credentials = std::map<std::string, std::string>{};
  h.Discovered = 7;
  h.Hidden = true;
  h.IsNameUnique = true;
  EXPECT_EQ(golden(h),
            R"({"id":18446744073709551615,"uuid":"u","created":1,"updated":2,"deleted":3,"lastSeen":4,)"
            R"("parent":5,"cluster":6,"name":"db1","displayName":"","bindings":["127.0.0.1:5432"],)"
            R"("type":"pgsql","description":"PostgreSQL 15.4","status":-1,)"
            R"("tags":["env:prod",1,null,{"k":"v"}],"os":"linux","arch":"amd64","options":{"o":"1"},)"
            R"("discovered":7,"hidden":true,"isNameUnique":true})");
  Host back;
  ASSERT_TRUE(Decode(golden(h), back).ok());
  EXPECT_EQ(golden(back).find("credentials"), std::string::npos);
  EXPECT_EQ(back.ID, kMaxId);
  // Unknown keys are ignored; keys match whatever their case.
  Host loose;
  // ID and displayname match despite their case, the unknown extra key is skipped, and null leaves
  // the optional name unset.
  ASSERT_TRUE(Decode(R"({"ID":9,"Description":"d","extra":[1,2],"displayname":null})", loose).ok());
  EXPECT_EQ(loose.ID, 9u);
  EXPECT_EQ(loose.Description, "d");
  EXPECT_FALSE(loose.DisplayName.has_value());
}

TEST(RecordsTest, TagsPayload) {
  EXPECT_EQ(golden(TagsPayload{}), R"({"additions":null,"removals":null})");
  // Empty lists are written as [] and unset ones as null, so the receiver can tell them apart.
  TagsPayload empty{std::vector<Tag>{}, std::vector<std::string>{}};
  EXPECT_EQ(golden(empty), R"({"additions":[],"removals":[]})");
  TagsPayload mirror{std::vector<Tag>{{"env", "prod"}, {"role", "<primary>"}}, std::vector<std::string>{"*"}};
  EXPECT_EQ(golden(mirror),
            R"({"additions":[{"key":"env","value":"prod"},{"key":"role","value":"\u003cprimary\u003e"}],)"
            R"("removals":["*"]})");
}

TEST(RecordsTest, DeadlockAndSeries) {
  // Details and the sample text are written as base64, x as eA== and q as cQ==, while the query
  // ids are bare numbers here.
  Deadlock d;
  d.Id = 1;
  d.Details = "x";
  d.Queries = {kMaxId};
  d.Samples = {{kMaxId, "q"}};
  EXPECT_EQ(golden(d), R"({"id":1,"host":0,"ts":0,"hostType":"","details":"eA==",)"
                       R"("queries":[18446744073709551615],"samples":[{"query":18446744073709551615,"text":"cQ=="}]})");
  // Very small and very large values use an exponent without zero padding: 1e-7, not 1e-07, and
  // 1e+21 with its sign.
  HostMetrics m{3, std::vector<MetricSeries>{{"cpu", 10, std::vector<MetricPoint>{{10, 1e-7}, {11, 1e21}}}}};
  EXPECT_EQ(golden(m), R"({"host":3,"metrics":[{"name":"cpu","startts":10,"points":[{"X":10,"Y":1e-7},{"X":11,"Y":1e+21}]}]})");
}

}  // namespace
}  // namespace api_client
