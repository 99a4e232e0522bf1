// plan_test.cc: plan insights, redaction and the plan document, on real
// PostgreSQL 15 EXPLAIN (VERBOSE, FORMAT JSON) answers kept under testdata/.
#include "agents/ri-rizar-oreruru/explain/plan.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/exit.h"
#include "core/task.h"

namespace explain = agents::ri_rizar_oreruru::explain;

namespace {

std::string readFixture(const std::string& name) {
  std::ifstream f(std::string(RR_SOURCE_DIR) + "/tests/agents/ri-rizar-oreruru/explain/testdata/" +
                  name);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

core::Json mustParse(std::string_view text) {
  auto j = explain::ParsePlan(text);
  EXPECT_TRUE(j.ok()) << (j.ok() ? "" : j.error().text());
  return j.ok() ? *j : core::Json();
}

const std::string kP(explain::kPlaceholder);

}  // namespace

TEST(PlanInsights, SeqScanAnywhereGivesBothMetrics) {
  struct Case {
    const char* fixture;
    bool seq;
  } cases[] = {
      {"seqscan.json", true},           // top node
      {"join_filter_sort.json", true},  // three levels down under "Plans"
      {"index_scan.json", false},
  };
  for (const auto& c : cases) {
    auto plan = mustParse(readFixture(c.fixture));
    auto in = explain::AnalyzePlan(plan);
    EXPECT_EQ(in.has_seq_scan, c.seq) << c.fixture;
    auto m = in.GetMetrics(0x00ab);
    if (!c.seq) {
      EXPECT_TRUE(m.empty());
      continue;
    }
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].Name, "host.queries.q.00000000000000ab.no_index.tput");
    EXPECT_EQ(m[0].Type, 'g');
    EXPECT_EQ(m[0].Value, 1);
    EXPECT_EQ(m[1].Name, "host.totals.queries.no_index.tput");
    EXPECT_EQ(m[1].Type, 'c');
    EXPECT_EQ(m[1].Value, 1);
  }
}

// Guards: a node type merely containing "Seq Scan", or a malformed element,
// must not count; siblings after a scan are still visited.
TEST(PlanInsights, OnlyExactSeqScanNodesCount) {
  struct Case {
    const char* json;
    bool seq;
  } cases[] = {
      {R"([{"Plan":{"Node Type":"Parallel Seq Scan"}}])", false},
      // A parallel sequential scan as the server writes it in JSON: the node
      // type is the plain one, the parallelism a separate member.
      {R"([{"Plan":{"Node Type":"Gather","Plans":[{"Node Type":"Seq Scan","Parallel Aware":true}]}}])", true},
      {R"([{"Plan":{"Node Type":"Bitmap Heap Scan","Plans":[{"Node Type":"Bitmap Index Scan"}]}}])", false},
      {R"([{"Plan":{"Node Type":"seq scan"}}])", false},
      {R"([{"Plan":{}}])", false},
      {R"([{"Plan":"Seq Scan"}])", false},
      {R"([{"NoPlan":{"Node Type":"Seq Scan"}}])", false},
      {R"([{"Plan":{"Node Type":"Append","Plans":[1,"x",{},{"Node Type":"Seq Scan"}]}}])", true},
      {R"([{"Plan":{"Node Type":"A","Plans":[{"Node Type":"B","Plans":[{"Node Type":"C","Plans":[{"Node Type":"Seq Scan"}]}]}]}}])", true},
      {R"([{"Plan":{"Node Type":"A"}},{"Plan":{"Node Type":"Seq Scan"}}])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain::AnalyzePlan(mustParse(c.json)).has_seq_scan, c.seq) << c.json;
  }
}

TEST(RemovePII, EdgeCases) {
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      // "Filter" of any type becomes the placeholder.
      {R"J({"Filter":"(a = 1)"})J", R"({"Filter":")" + kP + R"("})"},
      {R"({"Filter":7})", R"({"Filter":")" + kP + R"("})"},
      {R"({"Hash Cond":{"x":1}})", R"({"Hash Cond":")" + kP + R"("})"},
      // "Output" holding an array is replaced whole, not element by element.
      {R"({"Output":["a","b"]})", R"({"Output":")" + kP + R"("})"},
      // Kept keys' strings stay; other keys' strings go.
      {R"({"Relation Name":"t","Alias":"x","Schema":"public"})",
       R"({"Alias":"x","Relation Name":"t","Schema":")" + kP + R"("})"},
      // Numbers stay anywhere; booleans and null outside kept keys go.
      {R"({"Plan Rows":6,"Whatever":1.5,"Parallel Aware":false,"Z":null})",
       R"({"Parallel Aware":")" + kP + R"(","Plan Rows":6,"Whatever":1.5,"Z":")" + kP + R"("})"},
      // Arrays under kept keys are treated element by element.
      {R"({"Sort Key":["a","b DESC"]})", R"({"Sort Key":[")" + kP + R"(",")" + kP + R"("]})"},
      {R"({"Group Key":[1,"a",true,null,[2,"b"]]})",
       R"({"Group Key":[1,")" + kP + R"(",")" + kP + R"(",")" + kP + R"(",[2,")" + kP + R"("]]})"},
      // Nested plans to any depth; "Node Type" and "Plans" survive.
      {R"({"Node Type":"A","Plans":[{"Node Type":"B","Plans":[{"Node Type":"Seq Scan","Filter":"x"}]}]})",
       R"({"Node Type":"A","Plans":[{"Node Type":"B","Plans":[{"Filter":")" + kP +
           R"(","Node Type":"Seq Scan"}]}]})"},
      // Keys match exactly: case matters.
      {R"({"node type":"x","FILTER":3})", R"({"FILTER":3,"node type":")" + kP + R"("})"},
  };
  for (const auto& c : cases) {
    auto j = core::ParseJson(c.in);
    ASSERT_TRUE(j.ok()) << c.in;
    explain::RemovePiiFromNode(&*j);
    EXPECT_EQ(core::DumpJson(*j), c.want) << c.in;
  }
}

// The redacted real plan is the committed golden document: placeholders stand
// exactly where the rules put them, and nothing of the query's literals stays.
TEST(RemovePII, RealJoinPlanMatchesGolden) {
  auto plan = mustParse(readFixture("join_filter_sort.json"));
  bool before = explain::AnalyzePlan(plan).has_seq_scan;
  explain::RemovePII(&plan);
  EXPECT_EQ(explain::AnalyzePlan(plan).has_seq_scan, before);
  auto doc = explain::PlanDocument(plan);
  ASSERT_TRUE(doc.ok());
  std::string golden = readFixture("join_filter_sort.redacted.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(*doc, golden);
  EXPECT_EQ(doc->find("north"), std::string::npos);
  EXPECT_EQ(doc->find("secret"), std::string::npos);
  EXPECT_NE(doc->find(R"("Relation Name":"orders")"), std::string::npos);
  EXPECT_NE(doc->find(R"("Plan Rows":5000)"), std::string::npos);
}

TEST(PlanDocument, MembersSortedEscapedNumbersKept) {
  auto plan = mustParse(readFixture("join_filter_sort.json"));
  auto doc = explain::PlanDocument(plan);
  ASSERT_TRUE(doc.ok());
  // Three members in this order, the type and an empty warnings list.
  EXPECT_EQ(doc->rfind(R"({"Explain":[{"Plan":{"Async Capable":false,)", 0), 0u) << *doc;
  EXPECT_NE(doc->find(R"(],"ExplainType":"pgsql/json/1","ExplainWarnings":[]})"), std::string::npos);
  // '<', '>' and '&' never appear raw (the filter literal holds all three).
  EXPECT_EQ(doc->find_first_of("<>&"), std::string::npos);
  EXPECT_NE(doc->find(R"(secret \u0026 \u003cx\u003e)"), std::string::npos);
  // Numbers survive unchanged in value.
  auto back = core::ParseJson(*doc);
  ASSERT_TRUE(back.ok());
  const auto& top = (*back)["Explain"][0]["Plan"];
  EXPECT_EQ(top["Startup Cost"].get<double>(), 171.60);
  EXPECT_EQ(top["Plan Rows"].get<int64_t>(), 500);
  EXPECT_EQ((*back)["Explain"], plan);
}

TEST(PlanDocument, LineSeparatorsEscapedAndBadUtf8Replaced) {
  // A SQL_ASCII database hands back its bytes unconverted.
  std::string raw = "[{\"Plan\":{\"Node Type\":\"Result\",\"Alias\":\"a\xff\xfe b \xe2\x80\xa8\"}}]";
  auto plan = explain::ParsePlan(raw);
  ASSERT_TRUE(plan.ok()) << plan.error().text();
  auto doc = explain::PlanDocument(*plan);
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find("\"Alias\":\"a\xef\xbf\xbd\xef\xbf\xbd b \\u2028\""), std::string::npos) << *doc;
}

TEST(ParsePlan, RefusesWhatIsNotAPlan) {
  struct Case {
    std::string in;
    const char* why;
  } cases[] = {
      {"", "empty column"},
      {"[]", "empty array"},
      {"{}", "not an array"},
      {"[1]", "element not an object"},
      {"[{\"Plan\":", "cut short"},
      {"[{}] x", "trailing bytes"},
      {std::string(2000, '[') + std::string(2000, ']'), "too deep"},
  };
  for (const auto& c : cases) EXPECT_FALSE(explain::ParsePlan(c.in).ok()) << c.why;
  auto e = explain::ParsePlan("[]");
  EXPECT_EQ(e.error().text(), "unexpected EOF");
}

// Every single-byte corruption of a real answer parses or fails cleanly, and
// whatever parses can be redacted, searched and written.
TEST(ParsePlan, CorruptBytesNeverCrash) {
  std::string good = readFixture("join_filter_sort.json");
  const char subst[] = {'\0', '"', '{', ']', ',', '\xff', '\\'};
  for (size_t i = 0; i < good.size(); i += 7) {
    for (char c : subst) {
      std::string bad = good;
      bad[i] = c;
      auto plan = explain::ParsePlan(bad);
      if (!plan.ok()) continue;
      (void)explain::AnalyzePlan(*plan);
      explain::RemovePII(&*plan);
      EXPECT_TRUE(explain::PlanDocument(*plan).ok());
    }
  }
}

TEST(RedactPlanDocument, SameAsRedactingBeforeWriting) {
  auto plan = mustParse(readFixture("join_filter_sort.json"));
  auto doc = explain::PlanDocument(plan);
  ASSERT_TRUE(doc.ok());
  auto redacted = explain::RedactPlanDocument(*doc);
  ASSERT_TRUE(redacted.has_value());
  std::string golden = readFixture("join_filter_sort.redacted.json");
  while (!golden.empty() && golden.back() == '\n') golden.pop_back();
  EXPECT_EQ(*redacted, golden);
  EXPECT_EQ(explain::RedactPlanDocument(*redacted), redacted) << "idempotent";
  for (const char* bad : {"", "[]", "{}", R"({"Explain":{}})", "not json"}) {
    EXPECT_FALSE(explain::RedactPlanDocument(bad).has_value()) << bad;
  }
}

// Runs `body` on a task named `task` in a child process started under a
// 256 KiB stack limit (which tasks take their stack size from) and expects it
// to return 0: a recursion past that stack ends the child with a signal.
void expectZeroUnderASmallStack(const char* task, const std::function<int()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 256 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);  // for the child started below
  EXPECT_EXIT(
      {
        core::InitProcess();
        int status = 1;
        core::StartTask(task, [&] { status = body(); }).Join();
        _exit(status);
      },
      testing::ExitedWithCode(0), "");
  setrlimit(RLIMIT_STACK, &saved);
}

// The deepest plan accepted is redacted, searched and written on a small
// stack, not a stack overflow.
TEST(ParsePlanDeathTest, DeepestPlanUnderASmallStackLimit) {
  const int nodes = (explain::kMaxPlanDepth - 3) / 2;  // two levels a node, three around
  std::string text = "[{\"Plan\":";
  for (int i = 0; i < nodes; ++i) text += "{\"Node Type\":\"Hash Join\",\"Filter\":\"x = 1\",\"Plans\":[";
  text += "{\"Node Type\":\"Seq Scan\"}";
  for (int i = 0; i < nodes; ++i) text += "]}";
  text += "}]";
  expectZeroUnderASmallStack("explainSamples", [&] {
    auto plan = explain::ParsePlan(text);
    if (!plan.ok()) return 2;
    if (!explain::AnalyzePlan(*plan).has_seq_scan) return 1;
    explain::RemovePII(&*plan);
    auto doc = explain::PlanDocument(*plan);
    return doc.ok() && explain::RedactPlanDocument(*doc).has_value() ? 0 : 1;
  });
}

// A plan document the worker did not write (a sample from the sniffer link
// carries its plan as text) may nest without bound: redacting it must refuse
// it, as reading an EXPLAIN answer does, rather than walk it off the stack.
TEST(RedactPlanDocumentDeathTest, NestingBeyondAnyPlanIsRefused) {
  const int levels = 100000;
  std::string doc = "{\"Explain\":[" + std::string(levels, '[') + "\"x = 1\"" +
                    std::string(levels, ']') + "],\"ExplainType\":\"pgsql/json/1\"}";
  expectZeroUnderASmallStack("sendQuerySamplesToAPI",
                             [&] { return explain::RedactPlanDocument(doc).has_value() ? 1 : 0; });
}

// The bound on a document is the plan's plus the document's own level: the
// deepest plan the worker accepts is still redacted afterwards.
TEST(RedactPlanDocument, DeepestAcceptedPlanStillRedacted) {
  auto nested = [](int levels) {
    return "[{\"Filter\":" + std::string(levels, '[') + "\"x = 1\"" + std::string(levels, ']') + "}]";
  };
  int deepest = 0;
  while (explain::ParsePlan(nested(deepest + 1)).ok()) ++deepest;
  ASSERT_GT(deepest, explain::kMaxPlanDepth - 5);
  auto plan = explain::ParsePlan(nested(deepest));
  ASSERT_TRUE(plan.ok());
  auto doc = explain::PlanDocument(*plan);
  ASSERT_TRUE(doc.ok());
  auto redacted = explain::RedactPlanDocument(*doc);
  ASSERT_TRUE(redacted.has_value());
  EXPECT_EQ(redacted->find("x = 1"), std::string::npos);
  EXPECT_NE(redacted->find(R"("Filter":"\u003cremoved due to)"), std::string::npos) << *redacted;
}
