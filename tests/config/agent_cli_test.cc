// agent_cli_test.cc: the agent binary answers -version, -help and -help-json
// through the option set, and refuses unknown options with the usage text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

// Besides death by a signal, status also stays -1 when no temporary directory or child process
// could be made, so a check against 0 then fails instead of judging empty outputs.
struct RunResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

// RR_BIN_DIR picks the directory of the binary at run time; unset or empty, it gives way to the
// path compiled in as RR_AGENT_BIN.
std::string agentPath() {
  const char* dir = std::getenv("RR_BIN_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/ri-rizar-oreruru";
  return RR_AGENT_BIN;
}

// A file that cannot be opened reads as an empty string, so runAgent can collect both outputs even
// if the child stopped before creating them.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the agent with exactly these arguments and environment (no variable
// of the test's own environment leaks in), capturing both outputs.
RunResult runAgent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not a
  // pointer to a literal.
  char dir_tmpl[] = "/tmp/agent-cli-test-XXXXXX";
  if (mkdtemp(dir_tmpl) == nullptr) return {};
  const std::string dir = dir_tmpl, out_path = dir + "/out", err_path = dir + "/err";
  const std::string bin = agentPath();
  // Both vectors borrow the characters of bin, args and env, which outlive the execve call. They
  // are filled before fork so that the child allocates nothing and makes only plain system calls.
  // execve wants a null pointer at the end of each array.
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // Plain files rather than pipes: the parent reads nothing until the child has ended, and a
    // full pipe would block both for ever.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit statuses 126 and 127 mark a failed redirection and a failed execve. _exit skips the
    // exit handlers and stream flushing of the copied test process, which would otherwise print
    // buffered test output twice.
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    // envp replaces the whole environment. execve does not search PATH, so bin has to be a usable
    // path, and it returns only on failure.
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  RunResult r;
  int ws = 0;
  // Waiting comes before slurp, so both files hold all that the agent wrote. The order of the
  // conditions matters too: ws means something only after waitpid has returned this pid.
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  // rmdir removes only an empty directory, so the two files go first.
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return r;
}

const std::vector<std::string> kBaseEnv = {"PATH=/usr/bin:/bin"};

// Adds to a copy, so kBaseEnv stays the same for the other tests.
std::vector<std::string> withEnv(std::string entry) {
  auto env = kBaseEnv;
  env.push_back(std::move(entry));
  return env;
}

TEST(AgentCliTest, VersionFromCommandLineAndEnvironment) {
  const std::string want = "ri-rizar-oreruru version ";
  for (const auto& args : {std::vector<std::string>{"-version"},
                           std::vector<std::string>{"--version"}}) {
    RunResult r = runAgent(args, kBaseEnv);
    EXPECT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test: it gives 0 or
    // npos.
    EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
    // The 1 is the closing newline: prefix plus newline alone would have exactly this size and
    // fail.
    EXPECT_GT(r.out.size(), want.size() + 1) << "a version text follows";
  }
  RunResult env = runAgent({}, withEnv("QV_VERSION=true"));
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_EQ(env.out, runAgent({"-version"}, kBaseEnv).out);

  // The prefix is compared in exact case: this is not the version option.
  // The agent then starts for real and stops at the missing host id: only
  // what it printed matters here.
  RunResult lower = runAgent({}, withEnv("qv_version=true"));
  EXPECT_NE(lower.out, env.out) << "qv_version=true must not print the version line";
  EXPECT_EQ(lower.out.find(want), std::string::npos) << lower.out;
}

TEST(AgentCliTest, HelpPrintsTheUsageText) {
  RunResult r = runAgent({"-help"}, kBaseEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("ri-rizar-oreruru is ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  -config-file=\"/etc/quorvantide/ri-rizar-oreruru.conf,"
                       "/etc/quorvantide/global.conf\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  -version=\"false\"             Show version and exit\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  Flag                         Current value\n" + std::string(44, '-')),
            std::string::npos);
  EXPECT_EQ(r.out.find("-build-version"), std::string::npos) << "hidden";
}

TEST(AgentCliTest, HelpJsonIsOneLineInMemberOrder) {
  RunResult r = runAgent({"-help-json"}, kBaseEnv);
  EXPECT_EQ(r.status, 0) << r.err;
  // Must come before the newline check: with empty output, size() - 1 wraps round to npos, which
  // equals the result of a failed find, and the check would pass.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line and a newline";
  // The parser has to keep members in the order written, since the key lists below are compared as
  // sequences.
  auto doc = core::ParseOrderedJson(r.out.substr(0, r.out.size() - 1));
  ASSERT_TRUE(doc) << r.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"name", "version", "synopsis", "buildVersion", "options"}));
  EXPECT_EQ((*doc)["name"], "ri-rizar-oreruru");
  EXPECT_EQ((*doc)["buildVersion"], "");
  for (const auto& o : (*doc)["options"]) {
    std::vector<std::string> members;
    for (const auto& [k, v] : o.items()) members.push_back(k);
    EXPECT_EQ(members, (std::vector<std::string>{"name", "description", "default"}));
    EXPECT_NE(o["name"], "h");
    EXPECT_NE(o["name"], "build-version");
  }
}

TEST(AgentCliTest, UnknownOptionFailsWithUsage) {
  RunResult r = runAgent({"-nope"}, kBaseEnv);
  EXPECT_EQ(r.status, 1) << "a failed Parse is a fatal line, status 1";
  EXPECT_NE(r.err.find("[FATAL]"), std::string::npos) << r.err;
  // The error goes to standard error while the usage text goes to standard output, so the two
  // streams are checked apart.
  EXPECT_NE(r.err.find("flag provided but not defined: -nope\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.rfind("ri-rizar-oreruru is ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  Flag                         Current value\n"), std::string::npos);
}

}  // namespace
