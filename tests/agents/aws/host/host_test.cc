// host_test.cc: RDS identification from endpoint names, CNAME chains (an
// injected resolver: no test sends a DNS query) and the credentials.
#include "agents/aws/host/host.h"

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>
#include <vector>
#include <map>
#include <mutex>
#include <variant>

#include "agents/common/retry.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/latch.h"
#include "testlib/logcapture/log_capture.h"
#include "testlib/nothreads/no_threads.h"
#include "testlib/tempdir/temp_dir.h"
#include "testlib/wait/wait_until.h"

// A stalled name server, without one: this program's resolver query holds
// the one name below for up to 10 s (as the system resolver does when a
// server turns a query over to TCP and then never answers) and hands every
// other name to the C library's.
namespace {
const char kStalledName[] = "stalled.rr-test.invalid";
// Answered at once: no name server answered (or one failed), and no such name.
const char kTryAgainName[] = "again.rr-test.invalid";
const char kNoSuchName[] = "gone.rr-test.invalid";
// Answered at once with the resolver's internal error, and with its refusal.
const char kInternalName[] = "internal.rr-test.invalid";
const char kNoRecoveryName[] = "norecovery.rr-test.invalid";
// Set: the resolver's set-up fails, as with no memory or no descriptor left.
std::atomic<bool> g_init_fails{false};
std::mutex g_stall_mu;
std::condition_variable g_stall_cv;
bool g_stall_released = false;
// One second, one try for a query. The C library reads RES_OPTIONS at the
// process's first resolver set-up and keeps what it read, so it is set
// before any test runs, whichever of them asks first.
const bool g_res_options = setenv("RES_OPTIONS", "timeout:1 attempts:1", 1) == 0;
}  // namespace

extern "C" int res_nquery(res_state statp, const char* dname, int cls, int type, unsigned char* answer,
                          int anslen) {
  const std::pair<const char*, int> answered[] = {
      {kTryAgainName, TRY_AGAIN}, {kNoSuchName, HOST_NOT_FOUND},
      {kInternalName, NETDB_INTERNAL}, {kNoRecoveryName, NO_RECOVERY}};
  for (const auto& [name, herr] : answered) {
    if (dname != nullptr && std::string_view(dname) == name) {
      statp->res_h_errno = herr;
      return -1;
    }
  }
  if (dname != nullptr && std::string_view(dname) == kStalledName) {
    std::unique_lock lk(g_stall_mu);
    g_stall_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_stall_released; });
    statp->res_h_errno = TRY_AGAIN;
    return -1;
  }
  using Fn = int (*)(res_state, const char*, int, int, unsigned char*, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__res_nquery"));
  return real(statp, dname, cls, type, answer, anslen);
}

extern "C" int res_ninit(res_state statp) {
  if (g_init_fails) return -1;
  using Fn = int (*)(res_state);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "__res_ninit"));
  return real(statp);
}

namespace agents::aws::host {
namespace {

// A resolver answering from a table: a name maps to its next alias or to an
// error; a name not in the table has no alias.
class FakeResolver {
 public:
  using Entry = std::variant<std::string, core::Error>;
  explicit FakeResolver(std::map<std::string, Entry> table) : table_(std::move(table)) {
    old_ = SetCnameLookup([this](std::string_view name) -> core::Result<std::string> {
      ++lookups_;
      auto it = table_.find(std::string(name));
      if (it == table_.end()) return std::string(name);
      if (auto* e = std::get_if<core::Error>(&it->second)) return *e;
      return std::get<std::string>(it->second);
    });
  }
  ~FakeResolver() { SetCnameLookup(old_); }
  int lookups() const { return lookups_; }

 private:
  std::map<std::string, Entry> table_;
  CnameLookup old_;
  int lookups_ = 0;
};

// A hosts file of the test's own in place of the system's, so that what a
// test takes for listed is listed whatever the machine's file says.
class HostsFile {
 public:
  explicit HostsFile(const std::string& text) {
    std::ofstream(dir_.Path("hosts")) << text;
    old_ = SetHostsFile(dir_.Path("hosts"));
  }
  ~HostsFile() { SetHostsFile(old_); }

 private:
  testlib::TempDir dir_{"rr-hosts"};
  std::string old_;
};

struct Want {
  std::string instance, region;
  bool cluster = false;
};

TEST(GetRDSHostInfo, Table) {
  FakeResolver dns({
      {"db.example.com", std::string("db1.abc123.us-west-2.rds.amazonaws.com.")},
      {"a.example", std::string("b.example")},
      {"b.example", std::string("db2.x.eu-west-1.rds.amazonaws.com")},
      {"gone.example", ErrNoSuchHost()},
      {"bad..name", ErrInvalidName()},
      {"loop1.example", std::string("loop2.example")},
      {"loop2.example", std::string("loop1.example")},
      {"flaky.example", core::Error("lookup flaky.example: server misbehaving")},
      {"again.example", ErrTemporary().WrapAs("lookup again.example: server misbehaving or timed out")},
      {"slow.example", core::ErrTimeout().WrapAs("lookup slow.example: i/o timeout")},
      {"localhost", ErrTemporary().WrapAs("lookup localhost: server misbehaving or timed out")},
      {"LocalHost", core::ErrTimeout().WrapAs("lookup LocalHost: i/o timeout")},
      {"localhost.", core::ErrTimeout().WrapAs("lookup localhost.: i/o timeout")},
      {"db-local.rr-test.invalid", ErrTemporary().WrapAs("lookup db-local.rr-test.invalid: server misbehaving or timed out")},
  });
  HostsFile hosts("127.0.0.1 localhost\n10.9.8.7 db-local.rr-test.invalid\n");
  struct Case {
    std::string name;
    Credentials creds;
    std::optional<Want> want;
    std::string error;        // when want is none
    std::string warning;      // a log line that must appear ("" none at all)
    bool temporary = false;   // the error is a passing one
  } cases[] = {
      {"db1.abc123.eu-west-1.rds.amazonaws.com", {}, Want{"db1", "eu-west-1"}, "", ""},
      {"db1.abc123.eu-west-1.rds.amazonaws.com.", {}, Want{"db1", "eu-west-1"}, "", ""},
      {"agg.cluster-abc123.eu-west-1.rds.amazonaws.com", {}, Want{"agg", "eu-west-1", true}, "", ""},
      {"agg.cluster-ro-abc123.eu-west-1.rds.amazonaws.com", {}, Want{"agg", "eu-west-1", true}, "", ""},
      {"agg.clusterabc.eu-west-1.rds.amazonaws.com", {}, Want{"agg", "eu-west-1", false}, "", ""},
      // Two or four labels: the credentials are not consulted.
      {"db1.eu-west-1.rds.amazonaws.com", {{"awsRDSInstanceId", "my-db"}}, std::nullopt,
       R"(unexpected RDS host name "db1.eu-west-1.rds.amazonaws.com" with prefix "db1.eu-west-1" (2 parts))", ""},
      {"a.db1.abc.eu-west-1.rds.amazonaws.com", {}, std::nullopt,
       R"(unexpected RDS host name "a.db1.abc.eu-west-1.rds.amazonaws.com" with prefix "a.db1.abc.eu-west-1" (4 parts))", ""},
      {"DB1.ABC123.EU-WEST-1.RDS.AMAZONAWS.COM", {}, std::nullopt,
       R"(host "DB1.ABC123.EU-WEST-1.RDS.AMAZONAWS.COM" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)", ""},
      {"rds.amazonaws.com", {}, std::nullopt,
       R"(host "rds.amazonaws.com" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)", ""},
      {"10.1.2.3", {{"awsRDSInstanceId", "my-db"}, {"awsRegion", "us-east-2"}}, Want{"my-db", "us-east-2"}, "", ""},
      {"10.1.2.3", {{"awsRDSInstanceId", "my-db"}}, Want{"my-db", ""}, "", ""},
      {"10.1.2.3", {{"awsRDSInstanceId", "1db"}}, std::nullopt,
       R"(host "10.1.2.3" in unrecognized domain and creds[awsRDSInstanceId]="1db": InstanceIdentifier="1db" does not start with a letter)", ""},
      {"db.example.com", {}, Want{"db1", "us-west-2"}, "", ""},
      {"a.example", {}, Want{"db2", "eu-west-1"}, "", ""},
      {"gone.example", {{"awsRDSInstanceId", "my-db"}}, Want{"my-db", ""}, "", ""},
      {"bad..name", {{"awsRDSInstanceId", "my-db"}}, Want{"my-db", ""}, "", ""},
      {"flaky.example", {{"awsRDSInstanceId", "my-db"}}, Want{"my-db", ""}, "",
       "error resolving CNAME: lookup flaky.example: server misbehaving"},
      // A resolver that could not answer for now: the credentials still
      // name the instance (the failure told as before); without them the
      // failure is a passing one, for the caller to tell, not "not RDS".
      {"again.example", {{"awsRDSInstanceId", "my-db"}}, Want{"my-db", ""}, "",
       "error resolving CNAME: lookup again.example: server misbehaving or timed out"},
      {"again.example", {}, std::nullopt,
       R"(host "again.example" could not be resolved for now: lookup again.example: server misbehaving or timed out)", "",
       true},
      {"slow.example", {{"awsRDSInstanceId", "1db"}}, std::nullopt,
       R"(host "slow.example" could not be resolved for now: lookup slow.example: i/o timeout)", "", true},
      // Lasting answers stay lasting.
      {"gone.example", {}, std::nullopt,
       R"(host "gone.example" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)", ""},
      {"flaky.example", {}, std::nullopt,
       R"(host "flaky.example" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)",
       "error resolving CNAME: lookup flaky.example: server misbehaving"},
      {"loop1.example", {{"awsRDSInstanceId", "my-db"}}, Want{"my-db", ""}, "",
       "error resolving CNAME: alias chain of \"loop1.example\" longer than 16 names"},
      // A name of the hosts file (the test's own) is answered there, no
      // name server asked: name servers that cannot answer leave
      // it a host outside RDS, told as before, not one to ask about again
      // for the agent's life.
      {"localhost", {}, std::nullopt,
       R"(host "localhost" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)",
       "error resolving CNAME: lookup localhost: server misbehaving or timed out"},
      {"LocalHost", {}, std::nullopt,
       R"(host "LocalHost" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)",
       "error resolving CNAME: lookup LocalHost: i/o timeout"},
      // With a final "." the name is not the file's: the system's resolver
      // asks the name servers for it, which may yet lead into RDS. Taken for
      // the file's, a moment without them made it "not RDS" for good.
      {"localhost.", {}, std::nullopt,
       R"(host "localhost." could not be resolved for now: lookup localhost.: i/o timeout)", "", true},
      {"db-local.rr-test.invalid", {}, std::nullopt,
       R"(host "db-local.rr-test.invalid" in unrecognized domain and creds[awsRDSInstanceId]="": InstanceIdentifier is blank)",
       "error resolving CNAME: lookup db-local.rr-test.invalid: server misbehaving or timed out"},
  };
  for (const auto& c : cases) {
    testlib::LogCapture log(6);
    Credentials creds = c.creds;
    creds["host"] = c.name;
    auto got = GetRDSHostInfo(creds);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      AWSHostInfo want{"", c.want->region, c.want->instance, "", "AWS/RDS", c.want->cluster};
      EXPECT_EQ(*got, want) << c.name << ": " << core::Sprintf("%+v", *got);
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), c.error);
      EXPECT_EQ(TemporaryFailure(got.error()), c.temporary) << c.name;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(log.Lines().empty()) << c.name << ": " << log.Lines().front();
    } else {
      EXPECT_EQ(log.Grep(c.warning).size(), 1u) << c.name;
      EXPECT_EQ(log.Grep("[WARN]").size(), 1u) << c.name;
    }
  }
}

// The identification asked again after the retry waits while the resolver
// cannot answer, told once; a lasting answer ends the waits, and so does a
// stop, during a wait or during a lookup that the name servers leave
// unanswered.
TEST(WaitForRDSHostInfo, PassingFailuresAreAskedAgain) {
  struct Case {
    std::string name;
    std::vector<std::optional<core::Error>> failures;  // then the RDS name, or `last`
    std::optional<core::Error> last;
    enum { kNone, kInWait, kInLookup } stop;
    std::string want;  // instance, "" when none
    bool stopped;
  } cases[] = {
      {"two passing failures", {ErrTemporary().WrapAs("lookup db.example: server misbehaving or timed out"),
                                core::ErrTimeout().WrapAs("lookup db.example: i/o timeout")},
       std::nullopt, Case::kNone, "db1", false},
      {"passing, then no such host", {ErrTemporary().WrapAs("lookup db.example: server misbehaving or timed out")},
       ErrNoSuchHost(), Case::kNone, "", false},
      {"stop in a wait", {ErrTemporary().WrapAs("lookup db.example: server misbehaving or timed out")},
       std::nullopt, Case::kInWait, "", true},
      {"stop in a lookup", {}, std::nullopt, Case::kInLookup, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = std::make_shared<std::atomic<size_t>>(0);
    auto release = std::make_shared<core::Latch>();
    const bool hang = c.stop == Case::kInLookup;
    CnameLookup old = SetCnameLookup([&c, asked, release, hang](std::string_view) -> core::Result<std::string> {
      size_t n = (*asked)++;
      if (hang) {
        release->Wait();
        return std::string("db.example");
      }
      if (n < c.failures.size()) return *c.failures[n];
      if (c.last) return *c.last;
      return std::string("db1.abc.eu-west-1.rds.amazonaws.com");
    });
    testlib::LogCapture log(6);
    core::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    std::vector<std::string> told;
    std::optional<std::optional<core::Result<AWSHostInfo>>> got;
    std::atomic<bool> done{false};
    std::thread t([&, ctx = ctx] {
      got = WaitForRDSHostInfo({{"host", "db.example"}}, ctx, clock,
                               [&](const core::Error& e) { told.push_back(e.text()); });
      done = true;
    });
    if (hang) {
      ASSERT_TRUE(testlib::WaitUntil([&] { return asked->load() == 1; }));
      cancel();
    }
    size_t waits = 0;
    while (!hang && testlib::WaitUntil([&] { return done.load() || clock.PendingTimers() > 0; }) && !done.load()) {
      ++waits;
      if (c.stop == Case::kInWait) {
        cancel();
        break;
      }
      // Just that wait's pause: a longer step would also let pass the next
      // wait, should the retry make it before the step ends.
      clock.Advance(agents::common::NextRetryDelay(static_cast<int64_t>(waits) - 1));
    }
    ASSERT_TRUE(testlib::WaitUntil([&] { return done.load(); }));
    t.join();
    release->Set();
    SetCnameLookup(old);
    ASSERT_TRUE(got.has_value());
    if (c.stopped) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    const auto& r = **got;
    EXPECT_EQ(waits, c.failures.size());
    EXPECT_EQ(told.size(), 1u);
    if (!told.empty()) {
      EXPECT_EQ(told[0], R"(host "db.example" could not be resolved for now: )" + c.failures[0]->text());
    }
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_FALSE(TemporaryFailure(r.error())) << r.error().text();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->Instance, c.want);
    }
    EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
  }
}

// A looping chain costs at most kMaxCnameHops lookups.
TEST(HostInDomain, LoopIsBounded) {
  FakeResolver dns({{"x", std::string("y")}, {"y", std::string("x")}});
  testlib::LogCapture log(6);
  EXPECT_EQ(hostInDomain(kRDSDomain, "x"), "");
  EXPECT_EQ(dns.lookups(), kMaxCnameHops);
}

// A name inside the domain is never looked up.
TEST(HostInDomain, NameInsideNeedsNoLookup) {
  FakeResolver dns({});
  EXPECT_EQ(hostInDomain("example.org", "a.b.example.org."), "a.b");
  EXPECT_EQ(dns.lookups(), 0);
}

TEST(ValidInstanceIdentifier, Table) {
  std::string l64(64, 'a');
  std::string l63(63, 'a');
  struct Case {
    std::string id, error;
  } cases[] = {
      {"my-db", ""},
      {"A1-b2", ""},
      {l63, ""},
      {"", "InstanceIdentifier is blank"},
      {l64, "InstanceIdentifier=\"" + l64 + "\" too long, len=64>63"},
      {"1db", R"(InstanceIdentifier="1db" does not start with a letter)"},
      {"-db", R"(InstanceIdentifier="-db" does not start with a letter)"},
      {"db-", R"(InstanceIdentifier="db-" ends with a hyphen)"},
      {"a--b", R"(InstanceIdentifier="a--b" contains two consecutive hyphens)"},
      {"a_b", R"(InstanceIdentifier="a_b" contains invalid characters)"},
      {"a\xc3\xa9", R"(InstanceIdentifier="aé" contains invalid characters)"},
      {"a--", R"(InstanceIdentifier="a--" ends with a hyphen)"},  // the first failure wins
  };
  for (const auto& c : cases) {
    auto st = validInstanceIdentifier(c.id);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.id << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.id;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// The record is a map key of the CloudWatch list cache: all six fields count.
TEST(AWSHostInfo, ComparedByValue) {
  AWSHostInfo a{"", "r", "i", "", "AWS/RDS", false};
  AWSHostInfo b = a;
  EXPECT_EQ(a, b);
  b.Cluster = true;
  EXPECT_NE(a, b);
  EXPECT_TRUE(a < b || b < a);
}

// IP literals are answered without asking any server.
// A name server that never answers ends the walk after the resolver's own
// time for a query (one second, one try here), not never.
TEST(ResolverCname, AStalledNameServerIsGivenUp) {
  {
    // Held again: an earlier run of this test let the stalled name go.
    std::lock_guard lk(g_stall_mu);
    g_stall_released = false;
  }
  ASSERT_TRUE(g_res_options);
  auto start = std::chrono::steady_clock::now();
  auto r = ResolverCname(kStalledName);
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lk(g_stall_mu);
    g_stall_released = true;
  }
  g_stall_cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::ErrTimeout())) << r.error().text();
  EXPECT_TRUE(TemporaryFailure(r.error()));
  EXPECT_EQ(r.error().text(), std::string("lookup ") + kStalledName + ": i/o timeout");
  EXPECT_LT(took, std::chrono::seconds(8));
}

// The hosts file as the system's resolver reads it: an IP address, then its
// names; "#" to the line's end a comment; blanks, tabs, carriage returns,
// form feeds and vertical tabs between fields; names compared whole and case
// folded, so a final "." counts (the resolver answers "db." from a line
// naming "db." only, and "db" from one naming "db"); a line that starts with
// no address is passed over. Damaged bytes (a NUL, bytes over 127, a last
// line without its line feed) end no line early and match nothing they do
// not spell.
TEST(HostsFileLists, Table) {
  const std::string nul("127.0.0.1 db\0x\n", 15);
  struct Case {
    std::string text, name;
    bool listed;
  } cases[] = {
      {"127.0.0.1 localhost\n", "localhost", true},
      {"127.0.0.1\tlocalhost  loghost\r\n", "loghost", true},
      {"127.0.0.1\fdb.internal\vdb\n", "db.internal", true},  // every C white space separates
      {"127.0.0.1\fdb.internal\vdb\n", "db", true},
      {"10.1.2.3 a\vb\n", "a\vb", false},  // a name never holds one
      {"10.1.2.3 db.internal db", "DB.Internal", true},  // no final line feed
      {"10.1.2.3 db.internal\n", "db.internal.", false},
      {"10.1.2.3 db.internal.\n", "db.internal", false},
      {"10.1.2.3 db.internal.\n", "DB.internal.", true},
      {"::1 localhost ip6-localhost\n", "ip6-localhost", true},
      {"foo db.internal\n", "db.internal", false},
      {"10.0.0.300 db.internal\n", "db.internal", false},
      {"127.1 db.internal\n", "db.internal", false},
      {"10.1.2.3 db.internal\n", "db", false},
      {"db.internal 10.1.2.3\n", "db.internal", false},  // the first field is the address
      {"# 10.1.2.3 db.internal\n", "db.internal", false},
      {"10.1.2.3 other # db.internal\n", "db.internal", false},
      {"10.1.2.3 other#db.internal\n", "db.internal", false},
      {"10.1.2.3\n db.internal\n", "db.internal", false},  // an address alone, then a name as an address
      {"", "localhost", false},
      {"127.0.0.1 localhost\n", "", false},
      {"127.0.0.1 localhost\n", ".", false},
      {nul, "db", false},
      {nul, std::string("db\0x", 4), true},
      {"127.0.0.1 caf\xc3\xa9 db\n", "db", true},
      {"127.0.0.1 \xff\xfe\n", "\xff\xfe", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostsFileLists(c.text, c.name), c.listed) << testing::PrintToString(c.text) << " " << c.name;
  }
}

// The resolver's own verdicts by identity: a name server that could not
// answer is a passing failure, a name that does not exist a lasting one. The
// resolver's internal error and a failed set-up (no memory, no descriptor
// for now) say nothing of the name: passing too. Read as lasting, they made
// the host "not RDS" for the agent's life.
TEST(ResolverCname, PassingAndLastingFailures) {
  struct Case {
    const char* name;
    bool init_fails;
    const core::Error* is;
    bool passing;
  };
  const Case cases[] = {
      {kTryAgainName, false, &ErrTemporary(), true},
      {kNoSuchName, false, &ErrNoSuchHost(), false},
      {kNoRecoveryName, false, &ErrInvalidName(), false},
      {kInternalName, false, &ErrTemporary(), true},
      {"db1.rr-test.invalid", true, &ErrTemporary(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.init_fails ? ", set-up failing" : ""));
    g_init_fails = c.init_fails;
    auto r = ResolverCname(c.name);
    g_init_fails = false;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.is)) << r.error().text();
    EXPECT_EQ(TemporaryFailure(r.error()), c.passing) << r.error().text();
  }
}

// No thread to be had for a query (the thread or memory limit) says nothing
// of the name: a passing failure, which the walk keeps for its caller to
// ask again, as for the resolver's own failed set-up. Read as lasting, it
// made the host "not RDS" for the agent's life, told as a CNAME error.
TEST(ResolverCname, AQueryWithoutAThreadIsPassing) {
  testlib::LogCapture log(6);
  std::optional<core::Error> passing;
  std::string prefix;
  core::Result<std::string> r = std::string();
  {
    testlib::NoThreadCanStart limit;
    r = ResolverCname("db1.rr-test.invalid");
    prefix = hostInDomain("rds.amazonaws.com", "db2.rr-test.invalid", &passing);
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(TemporaryFailure(r.error())) << r.error().text();
  EXPECT_EQ(prefix, "");
  ASSERT_TRUE(passing.has_value());
  EXPECT_TRUE(TemporaryFailure(*passing)) << passing->text();
  EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
}

TEST(ResolverCname, IpLiteralsNeedNoQuery) {
  EXPECT_EQ(*ResolverCname("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(*ResolverCname("::1"), "::1");
  EXPECT_TRUE(ResolverCname("").error().Is(ErrInvalidName()));
}

}  // namespace
}  // namespace agents::aws::host
