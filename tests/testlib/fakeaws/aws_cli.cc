// aws_cli.cc: the AWS command-line client run against a fake.
#include "testlib/fakeaws/aws_cli.h"

#include <cstdio>
#include <cstdlib>

#include "testlib/fakeaws/fake_aws.h"

namespace testlib::fakeaws {

// Runs the AWS client through the shell and captures its output, with the RR_AWSCLI override
// expanded by the shell; RunAwsCliJson parses what RunAwsCli returns.
bool AwsCliInstalled() { return std::system("${RR_AWSCLI:-aws} --version >/dev/null 2>&1") == 0; }

std::string RunAwsCli(const std::string& endpoint_url, const std::string& args) {
  // env -i drops the caller's AWS settings, and the missing HOME hides its config files. args is
  // split by the shell, so callers quote it themselves.
  std::string cmd = std::string("env -i PATH=\"$PATH\" HOME=/nonexistent AWS_EC2_METADATA_DISABLED=true ") +
                    "AWS_ACCESS_KEY_ID=" + kAccessKey + " AWS_SECRET_ACCESS_KEY='" + kSecretKey +
                    "' AWS_DEFAULT_REGION=eu-west-1 ${RR_AWSCLI:-aws} --output json --endpoint-url " +
                    endpoint_url + " " + args + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

core::Json RunAwsCliJson(const std::string& endpoint_url, const std::string& args) {
  return core::Json::parse(RunAwsCli(endpoint_url, args), nullptr, false);
}

}  // namespace testlib::fakeaws
