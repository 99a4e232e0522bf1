// source_server_test.cc: the newest local log file, with relative and
// absolute log folders, against a server of the test's own.
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/ri-rizar-oreruru/slowlog/slowlog.h"
#include "agents/ri-rizar-oreruru/testpg/scratch.h"

namespace agents::ri_rizar_oreruru::slowlog {
namespace {

class SlowLogSource : public testpg::ScratchSuite {
 protected:
  static void SetUpTestSuite() { StartSuiteCluster({}); }
};

void touch(const std::string& path) { std::ofstream(path) << "x\n"; }

// A folder the server's account can list, holding two logs and a subfolder
// whose name sorts last.
void fill(const std::string& dir) {
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  touch(dir + "/postgresql-2020-05-01.log");
  touch(dir + "/postgresql-2020-05-02.log");
  ASSERT_EQ(mkdir((dir + "/zz-subfolder").c_str(), 0755), 0);
  chmod(dir.c_str(), 0755);
}

TEST_F(SlowLogSource, RelativeAndAbsoluteFoldersFindTheNewestPlainFile) {
  auto data = pg_->Psql("SHOW data_directory");
  ASSERT_TRUE(data && !data->empty());
  const std::string data_dir = data->front();
  fill(data_dir + "/h16logs");
  char tmpl[] = "/tmp/rr-slowlog-abs.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  chmod(tmpl, 0755);
  const std::string abs = std::string(tmpl) + "/logs";
  fill(abs);
  auto db = pg_->Open("postgres");

  auto rel = GetSlowLogSourceFile(db, {{"log_directory", " h16logs "}, {"data_directory", data_dir}});
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  EXPECT_EQ(*rel, data_dir + "/h16logs/postgresql-2020-05-02.log");
  auto a = GetSlowLogSourceFile(db, {{"log_directory", abs}, {"data_directory", data_dir}});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(*a, abs + "/postgresql-2020-05-02.log");

  // A folder name is a parameter, never SQL.
  auto odd = GetSlowLogSourceFile(db, {{"log_directory", "x'); SELECT pg_sleep(10); --"},
                                       {"data_directory", data_dir}});
  EXPECT_FALSE(odd.ok());

  EXPECT_EQ(GetSlowLogSourceFile(db, {{"data_directory", data_dir}}).error().text(), "log_directory var not found");
  EXPECT_EQ(GetSlowLogSourceFile(db, {{"log_directory", "log"}, {"data_directory", "  "}}).error().text(),
            "data_directory var not found");
  testpg::Run({"rm", "-rf", tmpl, data_dir + "/h16logs"});
}

// Weekday names, reused every week (log_filename 'postgresql-%a.log' with
// log_truncate_on_rotation): the file written last is the newest, whatever
// its name; files of one second go by the greatest name. The csvlog and
// jsonlog files are never the log read.
TEST_F(SlowLogSource, NewestIsTheFileWrittenLast) {
  auto data = pg_->Psql("SHOW data_directory");
  ASSERT_TRUE(data && !data->empty());
  const std::string dir = data->front() + "/weekday-logs";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  const time_t now = time(nullptr);
  auto written = [&](const std::string& name, time_t at) {
    touch(dir + "/" + name);
    const struct timeval tv[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(utimes((dir + "/" + name).c_str(), tv), 0) << name;
  };
  written("postgresql-Wed.log", now - 86400);
  written("postgresql-Tue.log", now - 2 * 86400);
  written("postgresql-Thu.log", now);
  auto db = pg_->Open("postgres");
  auto f = GetSlowLogSourceFile(db, {{"log_directory", dir}, {"data_directory", data->front()}});
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(*f, dir + "/postgresql-Thu.log");
  written("postgresql-Fri.log", now);
  written("postgresql-Mon.log", now);
  // The csvlog and jsonlog twins, last written a second later.
  written("postgresql-Thu.csv", now + 1);
  written("postgresql-Thu.json", now + 1);
  f = GetSlowLogSourceFile(db, {{"log_directory", dir}, {"data_directory", data->front()}});
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(*f, dir + "/postgresql-Thu.log");
  testpg::Run({"rm", "-rf", dir});
}

}  // namespace
}  // namespace agents::ri_rizar_oreruru::slowlog
