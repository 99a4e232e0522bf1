// aws_cli.h: runs the published AWS command-line client against a fake, for
// the manual cross-checks that the fakes answer as the real services do.
#pragma once

#include <string>

#include "core/json.h"

namespace testlib::fakeaws {

// True when the client ($RR_AWSCLI, else `aws`) can be run.
bool AwsCliInstalled();

// Runs `aws --output json --endpoint-url URL ARGS` with the fakes' keys, region
// eu-west-1 and instance metadata off, and returns what it printed (stdout and
// stderr together).
std::string RunAwsCli(const std::string& endpoint_url, const std::string& args);

// The same, parsed as JSON; a discarded value when the output is not JSON.
core::Json RunAwsCliJson(const std::string& endpoint_url, const std::string& args);

}  // namespace testlib::fakeaws
