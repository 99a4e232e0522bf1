// envdiag_test.cc: the credential-environment diagnosis and its precedence.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agents/aws/aws.h"

namespace agents::aws {
namespace {

// Checks two pure text results against tables: the sentence that tells where AWS credentials would
// come from, and the metric name built from a CloudWatch one. The first test lays out real files
// in a scratch directory, since the diagnosis depends on which files exist, then passes each row's
// variables as a map. The second needs no set-up. Both compare whole strings, so a change of
// wording or punctuation in the tested functions must be made in the rows too.
TEST(ExamineEnvVars, Table) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("envdiag-" + std::to_string(::getpid()));
  // Must come before the writes below: an ofstream creates a file but not its parent directories.
  fs::create_directories(dir / "home" / ".aws");
  // The unnamed stream closes at the end of the statement, so the file is complete before a case
  // looks for it.
  std::ofstream(dir / "home" / ".aws" / "credentials") << "[default]\n";
  std::ofstream(dir / "shared") << "[default]\n";
  const std::string home = (dir / "home").string();
  // Never created, so a home set to this path has no .aws/credentials below it.
  const std::string empty_home = (dir / "nohome").string();
  const std::string shared = (dir / "shared").string();
  const std::string missing = (dir / "missing").string();
  struct Case {
    // A variable left out is unset; the second row shows that an empty value gives the same
    // answer.
    std::map<std::string, std::string> env;
    // Two findings joined by "; ": the key variables first, then the file or web identity. With
    // only AWS_ACCESS_KEY set, the first half names the missing secret and the second still says
    // "creds file not found".
    std::string want;
  } cases[] = {
      {{}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found"},
      {{{"AWS_ACCESS_KEY_ID", ""}}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found"},
      {{{"AWS_ACCESS_KEY", "a"}}, "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; creds file not found"},
      {{{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_KEY", "s"}}, "AWS_*_KEY set; creds file not found"},
      // The shared file decides alone: HOME and web identity are not looked at.
      {{{"AWS_SHARED_CREDENTIALS_FILE", missing}, {"HOME", home}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE " + missing +
           " does not exist"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", shared}, {"AWS_ROLE_ARN", "r"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "t"}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = " + shared},
      {{{"AWS_ROLE_ARN", "r"}, {"AWS_WEB_IDENTITY_TOKEN_FILE", "t"}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; creds file not found"},
      {{{"AWS_ROLE_ARN", "r"}}, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found"},
      {{{"HOME", home}, {"USERPROFILE", empty_home}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using HOME for " + home + "/.aws/credentials"},
      {{{"HOME", home + "/"}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using HOME for " + home + "/.aws/credentials"},
      {{{"HOME", empty_home}, {"USERPROFILE", home}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is " + empty_home + " but " + empty_home +
           "/.aws/credentials does not exist"},
      {{{"USERPROFILE", home}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using USERPROFILE for " + home + "/.aws/credentials"},
      {{{"USERPROFILE", empty_home}, {"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "AWS_*_KEY set; USERPROFILE is " + empty_home + " but " + empty_home + "/.aws/credentials does not exist"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExamineEnvVars(::aws::Env::Fixed(c.env)), c.want);
  }
  // Reached even when a row mismatches, because EXPECT_EQ records the failure and goes on.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace agents::aws

namespace agents::aws {
namespace {

// A run of capitals stays one word, its last letter starting the next word when lower case
// follows: "CPUUtilization" gives "cpu_utilization". Plural endings as in "IDs" and "VCPUs" stay
// whole. Other characters separate words without leaving doubled or outer underscores, so "DB Load
// (CPU)" gives "db_load_cpu".
TEST(CwToQVMetricName, Table) {
  struct Case {
    // An empty prefix or ns drops out together with its dot, while an empty metric keeps the dot
    // before it: "p" alone gives "p.".
    std::string prefix, ns, metric, want;
  } cases[] = {
      {"aws", "AWS/RDS", "CPUUtilization", "aws.aws_rds.cpu_utilization"},
      {"aws", "AWS/RDS", "FreeStorageSpace", "aws.aws_rds.free_storage_space"},
      {"aws", "AWS/RDS", "ReadIOPS", "aws.aws_rds.read_iops"},
      {"aws", "AWS/RDS", "MaximumUsedTransactionIDs", "aws.aws_rds.maximum_used_transaction_ids"},
      {"aws.aws_rds_os.diskio", "", "readIOsPS", "aws.aws_rds_os.diskio.read_iosps"},
      {"aws", "AWS/RDS", "writeKbPS", "aws.aws_rds.write_kb_ps"},
      {"aws.aws_rds_os.memory", "", "hugePagesFree", "aws.aws_rds_os.memory.huge_pages_free"},
      {"aws", "AWS/RDS", "DB Load (CPU)", "aws.aws_rds.db_load_cpu"},
      // RDS's own names, spelled by the rules above.
      {"aws", "AWS/RDS", "EBSIOBalance%", "aws.aws_rds.ebsio_balance"},
      {"aws", "AWS/RDS", "EBSByteBalance%", "aws.aws_rds.ebs_byte_balance"},
      {"aws", "AWS/RDS", "DBLoadNonCPU", "aws.aws_rds.db_load_non_cpu"},
      {"aws", "AWS/RDS", "DBLoadRelativeToNumVCPUs", "aws.aws_rds.db_load_relative_to_num_vcpus"},
      {"aws", "AWS/RDS", "ReadIOPSEphemeralStorage", "aws.aws_rds.read_iops_ephemeral_storage"},
      {"aws", "AWS/RDS", "RDSToAuroraPostgreSQLReplicaLag", "aws.aws_rds.rds_to_aurora_postgre_sql_replica_lag"},
      {"aws", "AWS/RDS", "CPUCreditUsage", "aws.aws_rds.cpu_credit_usage"},
      {"aws.aws_rds_os.diskio", "", "writeIOsPS", "aws.aws_rds_os.diskio.write_iosps"},
      {"aws.aws_rds_os.diskio", "", "avgQueueLen", "aws.aws_rds_os.diskio.avg_queue_len"},
      {"aws.aws_rds_os.diskio", "", "rrqmPS", "aws.aws_rds_os.diskio.rrqm_ps"},
      {"aws.aws_rds_os.filesys", "", "usedFilePercent", "aws.aws_rds_os.filesys.used_file_percent"},
      // Only an "_" inserted at "IOsPS" stops the splitting; at a part's start none is.
      {"p", "", "IOsPS", "p.i_os_ps"},
      {"aws", "AWS/RDS", "__x", "aws.aws_rds.x"},
      {"", "AWS/RDS", "A", "aws_rds.a"},
      {"p", "", "", "p."},
  };
  // The metric is printed on failure because it differs in every row and so identifies the failing
  // one.
  for (const auto& c : cases) EXPECT_EQ(CwToQVMetricName(c.prefix, c.ns, c.metric), c.want) << c.metric;
}

}  // namespace
}  // namespace agents::aws
