// envdiag.cc: the one-line diagnosis of the AWS credential environment.
#include <sys/stat.h>

#include <cerrno>

#include "agents/aws/aws.h"
#include "core/format.h"

namespace agents::aws {
namespace {

bool set(const ::aws::Env& env, std::string_view name) { return !env.Value(name).empty(); }

// Only "does not exist" counts as missing: a file we may not look at may
// still be readable by the credential chain.
bool missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

std::string ExamineEnvVars(const ::aws::Env& env) {
  std::string text;
  if (!set(env, "AWS_ACCESS_KEY_ID") && !set(env, "AWS_ACCESS_KEY")) {
    text = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!set(env, "AWS_SECRET_ACCESS_KEY") && !set(env, "AWS_SECRET_KEY")) {
    text = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  } else {
    text = "AWS_*_KEY set";
  }
  if (std::string file = env.Value("AWS_SHARED_CREDENTIALS_FILE"); !file.empty()) {
    if (missing(file)) return core::Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", text, file);
    return core::Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", text, file);
  }
  if (set(env, "AWS_WEB_IDENTITY_TOKEN_FILE") && set(env, "AWS_ROLE_ARN")) {
    text += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  }
  for (const char* var : {"HOME", "USERPROFILE"}) {
    std::string dir = env.Value(var);
    if (dir.empty()) continue;
    std::string base = dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();  // joined as a clean path
    std::string path = (base == "/" ? "" : base) + "/.aws/credentials";
    if (missing(path)) return core::Sprintf("%s; %s is %s but %s does not exist", text, var, dir, path);
    return core::Sprintf("%s; using %s for %s", text, var, path);
  }
  return text + "; creds file not found";
}

}  // namespace agents::aws
