// aws.h: the EC2 instance the agent runs on, and why the AWS client may have
// found no credentials.
//
//   ::aws::InstanceIdentityDocument doc;
//   if (auto st = agents::aws::GetInstanceIdentity(&doc); !st) ...;   // doc only when ok
//   std::string why = agents::aws::ExamineEnvVars();
#pragma once

#include <string>
#include <string_view>

#include "aws/ec2meta.h"
#include "aws/env.h"
#include "core/result.h"
#include "xnet/transport.h"

namespace agents::aws {

// The metadata reader's own HTTP limits: off an instance the address leads
// nowhere, and the start-up must not wait on it for long.
inline constexpr auto kMetadataRequestTimeout = std::chrono::seconds(5);
inline constexpr auto kMetadataDialTimeout = std::chrono::seconds(3);
inline constexpr auto kMetadataTlsTimeout = std::chrono::seconds(3);

// "EC2 metadata not available or agent not running within an EC2 instance".
const core::Error& ErrMetadataUnavailable();
// "EC2 blank InstanceID".
const core::Error& ErrBlankInstanceID();

// "EC2 metadata region is empty": neither the document nor the placement
// path names a region.
const core::Error& ErrBlankRegion();

// The HTTP client of the metadata reader, with the limits above.
xnet::Client MetadataHttpClient();

// Reads the instance identity document into *doc (filled as far as it got,
// also on error). Each call builds its own client.
core::Status GetInstanceIdentity(::aws::InstanceIdentityDocument* doc,
                                 const ::aws::Env& env = ::aws::Env::Process());

// One line about the AWS credential environment (key variables, the shared
// credentials file, web identity, the home folder's credentials file). Reads
// only the environment and the file system's answer whether files exist.
std::string ExamineEnvVars(const ::aws::Env& env = ::aws::Env::Process());

// The agent's name of a CloudWatch metric: the prefix, the namespace (when
// not empty) and the metric name, each part split into lower-case words
// ("AWS/RDS", "CPUUtilization" -> aws_rds, cpu_utilization).
std::string CwToQVMetricName(std::string_view prefix, std::string_view cw_namespace,
                             std::string_view metric);

}  // namespace agents::aws
