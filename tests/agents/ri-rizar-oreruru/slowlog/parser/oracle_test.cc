// oracle_test.cc: the real server's log as the oracle. A cluster of the test's
// own logs in the RDS prefix format (set by ALTER SYSTEM and a reload, since
// log_line_prefix cannot be set per session); the script's role logs every
// statement and its duration. The slowlog tool must give one event per
// statement, with the logged milliseconds as exact nanoseconds and the
// client's address as origin, and its debug log must hold no statement text.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agents/ri-rizar-oreruru/testpg/scratch.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "core/json.h"

namespace {

// Whitespace runs as one blank, ends trimmed, one trailing ";" dropped: the
// server writes continuation lines with a tab in front, the parser joins them
// with a blank.
std::string squash(const std::string& s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  if (!out.empty() && out.back() == ';') out.pop_back();
  return out;
}

// "12.345" ms as nanoseconds, from the digits alone (no floating point).
int64_t exactNanos(const std::string& ms) {
  size_t dot = ms.find('.');
  std::string whole = ms.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : ms.substr(dot + 1);
  frac = (frac + "000000").substr(0, 6);
  return std::stoll(whole) * 1'000'000 + std::stoll(frac);
}

std::vector<std::string> statements() {
  std::vector<std::string> s;
  for (int i = 0; i < 100; ++i) {
    switch (i % 5) {
      case 0:
        s.push_back("SELECT " + std::to_string(i) + " AS n, 'text " + std::to_string(i) + "' AS t;");
        break;
      case 1:
        s.push_back("INSERT INTO items (id, name, price) VALUES (" + std::to_string(i) + ",\n  'item " +
                    std::to_string(i) + "',\n  " + std::to_string(i) + ".5);");
        break;
      case 2:
        s.push_back("UPDATE items SET price = price + 1 WHERE id = " + std::to_string(i - 1) + ";");
        break;
      case 3:
        s.push_back("SELECT id,\n  name,\n  price\nFROM items WHERE id < " + std::to_string(i) +
                    " ORDER BY id LIMIT 3;");
        break;
      default:
        s.push_back("SELECT count(*) FROM items WHERE name LIKE 'item%';");
    }
  }
  return s;
}

TEST(SlowLogOracle, RealServerLog) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start();
  ASSERT_TRUE(pg);
  pg->MustPsql("ALTER SYSTEM SET log_line_prefix = '%t:%r:%u@%d:[%p]:'");
  pg->MustPsql("ALTER SYSTEM SET log_timezone = 'UTC'");
  pg->MustPsql("SELECT pg_reload_conf()");
  pg->MustPsql("CREATE ROLE app LOGIN");
  pg->MustPsql("CREATE DATABASE shop OWNER app");
  // Only the script's sessions log their statements.
  pg->MustPsql("ALTER ROLE app SET log_statement = 'all'");
  pg->MustPsql("ALTER ROLE app SET log_duration = on");
  pg->MustPsql("CREATE TABLE items (id int PRIMARY KEY, name text, price numeric)", "shop", "app");
  // The reload reaches new sessions once the postmaster has read the file;
  // a new session's SHOW tells when.
  bool reloaded = false;
  for (int i = 0; i < 200 && !reloaded; ++i) {
    auto v = pg->Psql("SHOW log_line_prefix");
    reloaded = v && !v->empty() && (*v)[0] == "%t:%r:%u@%d:[%p]:";
    if (!reloaded) usleep(20'000);
  }
  ASSERT_TRUE(reloaded);

  const auto stmts = statements();
  std::string script;
  for (const auto& s : stmts) script += s + "\n";
  // Statements that fail log their text on ERROR and STATEMENT lines and get
  // no duration: the parser must drop them without showing the text.
  script += "SELECT 1/0 AS \"oracle-secret-1\",\n  2;\n";
  script += "SELECT 'oracle-secret-2' FROM no_such_table;\n";
  // Inside the cluster folder, which the scratch cluster removes when it stops.
  std::string script_path = pg->Dir() + "/script.sql";
  std::ofstream(script_path) << script;
  auto rr = testpg::Run({std::string(testpg::kPgBin) + "/psql", "-X", "-q", "-h", "127.0.0.1", "-p",
                         std::to_string(pg->Port()), "-U", "app", "-d", "shop", "-f", script_path},
                        /*with_stderr=*/true);
  ASSERT_EQ(rr.status, 0) << rr.out;

  // The oracle: the duration lines of the script's session, in order.
  std::ifstream log(pg->LogFile());
  std::string line;
  std::vector<std::string> logged_ms;
  std::vector<std::string> ports;
  const std::regex dur_re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC:127\.0\.0\.1\((\d+)\):app@shop:\[\d+\]:LOG:  duration: ([0-9.]+) ms)");
  std::smatch m;
  while (std::getline(log, line)) {
    if (std::regex_search(line, m, dur_re)) {
      ports.push_back(m[1]);
      logged_ms.push_back(m[2]);
    }
  }
  // CREATE TABLE ran in its own session before the script.
  ASSERT_EQ(logged_ms.size(), stmts.size() + 1);
  logged_ms.erase(logged_ms.begin());
  ports.erase(ports.begin());

  auto out = testpg::Run({std::string(RR_TOOL_DIR) + "/slowlog", pg->LogFile()});
  ASSERT_EQ(out.status, 0) << out.out;
  std::vector<core::Json> events;
  std::istringstream lines(out.out);
  while (std::getline(lines, line)) {
    auto j = core::ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    events.push_back(*j);
  }
  ASSERT_EQ(events.size(), stmts.size() + 1);
  events.erase(events.begin());
  for (size_t i = 0; i < stmts.size(); ++i) {
    const auto& e = events[i];
    EXPECT_EQ(squash(e["text"].get<std::string>()), squash(stmts[i])) << i;
    EXPECT_EQ(e["duration_ns"].get<int64_t>(), exactNanos(logged_ms[i])) << i << " " << logged_ms[i];
    EXPECT_EQ(e["origin"].get<std::string>(), "127.0.0.1:" + ports[i]) << i;
    EXPECT_EQ(e["user"].get<std::string>(), "app");
    EXPECT_EQ(e["database"].get<std::string>(), "shop");
    EXPECT_NE(e["id"].get<std::string>(), "0");
  }

  // The failed statements show up in the debug log only as prefixes.
  auto dbg = testpg::Run({std::string(RR_TOOL_DIR) + "/slowlog", "--debug", "--count", pg->LogFile()},
                         /*with_stderr=*/true);
  ASSERT_EQ(dbg.status, 0) << dbg.out;
  EXPECT_NE(dbg.out.find("cannot parse duration line: "), std::string::npos) << dbg.out;
  EXPECT_EQ(dbg.out.find("oracle-secret"), std::string::npos) << dbg.out;
  EXPECT_EQ(dbg.out.find("no_such_table"), std::string::npos) << dbg.out;
}

// Several clients at once, as any busy server logs them: their statement
// and duration lines interleave. Every statement that ran is one event, timed
// by its own session's duration line and attributed to its own session.
TEST(SlowLogOracle, ConcurrentSessions) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"log_line_prefix = '%t:%r:%u@%d:[%p]:'", "log_timezone = 'UTC'"});
  ASSERT_TRUE(pg);
  pg->MustPsql("CREATE ROLE app LOGIN");
  pg->MustPsql("CREATE DATABASE shop OWNER app");
  pg->MustPsql("ALTER ROLE app SET log_statement = 'all'");
  pg->MustPsql("ALTER ROLE app SET log_duration = on");
  const std::string script_path = pg->Dir() + "/conc.sql";
  std::ofstream(script_path) << "SELECT count(*) AS conc_probe FROM pg_class;\n";
  constexpr int kClients = 4, kEach = 150;
  auto rr = testpg::Run({std::string(testpg::kPgBin) + "/pgbench", "-n", "-h", "127.0.0.1", "-p",
                         std::to_string(pg->Port()), "-U", "app", "-M", "simple", "-c", std::to_string(kClients),
                         "-j", std::to_string(kClients), "-t", std::to_string(kEach), "-f", script_path, "shop"},
                        /*with_stderr=*/true);
  ASSERT_EQ(rr.status, 0) << rr.out;

  // The oracle: every duration line of the role's sessions, and each
  // session's client port.
  std::ifstream log(pg->LogFile());
  std::string line;
  int64_t logged_ns = 0;
  int durations = 0, interleaved = 0;
  std::map<std::string, std::string> port_of;
  std::string last_statement_pid;
  const std::regex line_re(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC:127\.0\.0\.1\((\d+)\):app@shop:\[(\d+)\]:LOG:  (statement|duration): ([0-9.]+)?)");
  std::smatch m;
  while (std::getline(log, line)) {
    if (!std::regex_search(line, m, line_re)) continue;
    port_of[m[2]] = m[1];
    if (m[3] == "statement") {
      last_statement_pid = m[2];
      continue;
    }
    if (m[2] != last_statement_pid) ++interleaved;
    ++durations;
    logged_ns += exactNanos(m[4]);
  }
  ASSERT_EQ(durations, kClients * kEach);

  auto out = testpg::Run({std::string(RR_TOOL_DIR) + "/slowlog", pg->LogFile()});
  ASSERT_EQ(out.status, 0) << out.out;
  int events = 0;
  int64_t event_ns = 0;
  std::istringstream lines(out.out);
  while (std::getline(lines, line)) {
    auto j = core::ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    if (squash((*j)["text"].get<std::string>()) != "SELECT count(*) AS conc_probe FROM pg_class") continue;
    ++events;
    event_ns += (*j)["duration_ns"].get<int64_t>();
    const std::string pid = (*j)["pid"].get<std::string>();
    EXPECT_EQ((*j)["origin"].get<std::string>(), "127.0.0.1:" + port_of[pid]) << line;
  }
  EXPECT_EQ(events, kClients * kEach) << interleaved << " duration lines came after another session's statement";
  EXPECT_EQ(event_ns, logged_ns);
}


// Statements written over several lines with "--" comments in them, as the
// server logs them (the first line ending in ","): each event has the id of
// its own text, the one the statement has digested as sent, so statements
// that differ only after such a comment keep ids of their own.
TEST(SlowLogOracle, JoinedStatementsWithLineComments) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"log_line_prefix = '%t:%r:%u@%d:[%p]:'", "log_timezone = 'UTC'"});
  ASSERT_TRUE(pg);
  pg->MustPsql("CREATE ROLE app LOGIN");
  pg->MustPsql("CREATE DATABASE shop OWNER app");
  pg->MustPsql("CREATE TABLE items (id int PRIMARY KEY, name text)", "shop", "app");
  pg->MustPsql("ALTER ROLE app SET log_statement = 'all'");
  pg->MustPsql("ALTER ROLE app SET log_duration = on");
  const std::vector<std::string> stmts = {
      "SELECT id,   -- the key,\n  name\nFROM items WHERE id < 3",
      "SELECT id,   -- the key,\n  name\nFROM items WHERE id > 3",
      "SELECT id,\n  name -- shown\nFROM items ORDER BY id",
      "SELECT id,\n  name -- shown\nFROM items ORDER BY name",
  };
  std::string script;
  for (const auto& st : stmts) script += st + ";\n";
  const std::string script_path = pg->Dir() + "/comments.sql";
  std::ofstream(script_path) << script;
  auto rr = testpg::Run({std::string(testpg::kPgBin) + "/psql", "-X", "-q", "-h", "127.0.0.1", "-p",
                         std::to_string(pg->Port()), "-U", "app", "-d", "shop", "-f", script_path},
                        /*with_stderr=*/true);
  ASSERT_EQ(rr.status, 0) << rr.out;

  auto out = testpg::Run({std::string(RR_TOOL_DIR) + "/slowlog", pg->LogFile()});
  ASSERT_EQ(out.status, 0) << out.out;
  std::vector<std::string> ids;
  std::istringstream lines(out.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = core::ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    if ((*j)["text"].get<std::string>().starts_with("SELECT id,")) ids.push_back((*j)["id"].get<std::string>());
  }
  ASSERT_EQ(ids.size(), stmts.size()) << out.out;
  for (size_t i = 0; i < stmts.size(); ++i) {
    std::string text = stmts[i];
    EXPECT_EQ(ids[i], core::ident::Decimal(core::ident::IDFromString(core::digest::pgsql::Digest(text).digest)))
        << stmts[i];
  }
}

// The same server logging under other zones: named ones (a DST zone, half-hour
// offsets) and one whose abbreviation is a number. Their lines carry local
// times, and only UTC lines are read: every other line is left out rather
// than taken for UTC hours off, and what is read is stamped in real time.
TEST(SlowLogOracle, LinesOfOtherZonesAreNeverReadAsUtc) {
  TESTPG_NEED_SERVERS();
  auto pg = testpg::Scratch::Start({"log_line_prefix = '%t:%r:%u@%d:[%p]:'", "log_timezone = 'UTC'"});
  ASSERT_TRUE(pg);
  pg->MustPsql("CREATE ROLE app LOGIN");
  pg->MustPsql("ALTER ROLE app SET log_statement = 'all'");
  pg->MustPsql("ALTER ROLE app SET log_duration = on");
  const auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const int64_t began = unixNow();
  const std::vector<std::string> zones = {"Europe/Berlin", "Asia/Kolkata", "America/St_Johns",
                                          "America/Sao_Paulo", "GMT", "Etc/UTC", "UTC"};
  for (const auto& z : zones) {
    pg->MustPsql("ALTER SYSTEM SET log_timezone = '" + z + "'");
    pg->MustPsql("SELECT pg_reload_conf()");
    bool reloaded = false;
    for (int i = 0; i < 200 && !reloaded; ++i) {
      auto v = pg->Psql("SHOW log_timezone");
      reloaded = v && !v->empty() && (*v)[0] == z;
      if (!reloaded) usleep(20'000);
    }
    ASSERT_TRUE(reloaded) << z;
    pg->MustPsql("SELECT 'zone-probe " + z + "'", "postgres", "app");
  }
  const int64_t ended = unixNow();
  std::ifstream log(pg->LogFile());
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  for (const char* abbrev : {" CET:", " IST:", " NST:", " -03:", " GMT:", " UTC:"}) {
    EXPECT_NE(all.find(abbrev), std::string::npos) << abbrev;  // the server wrote each zone's own stamps
  }

  auto out = testpg::Run({std::string(RR_TOOL_DIR) + "/slowlog", pg->LogFile()});
  ASSERT_EQ(out.status, 0) << out.out;
  std::set<std::string> read;
  std::istringstream lines(out.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = core::ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    const std::string text = (*j)["text"].get<std::string>();
    if (!text.starts_with("SELECT 'zone-probe ")) continue;
    read.insert(text.substr(19, text.size() - 20));
    std::tm tm{};
    ASSERT_NE(strptime((*j)["timestamp"].get<std::string>().c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
    const int64_t stamp = timegm(&tm);
    EXPECT_GE(stamp, began - 1) << line;
    EXPECT_LE(stamp, ended + 1) << line;
  }
  EXPECT_EQ(read, (std::set<std::string>{"Etc/UTC", "UTC"}));
}

}  // namespace
