// services.h: what the AWS layer needs to know of each service it calls.
#pragma once

#include <string_view>

namespace aws {

enum class Protocol {
  kJson11,  // POST "/", application/x-amz-json-1.1, X-Amz-Target: <prefix>.<Operation>
  kQuery,   // POST "/", form-encoded Action and Version, XML answers
};

struct ServiceInfo {
  std::string_view id;               // "SSM", "CloudWatch Logs": names the endpoint variable
  std::string_view signing_name;     // the SigV4 service name
  std::string_view endpoint_prefix;  // <prefix>.<region>.amazonaws.com
  Protocol protocol;
  std::string_view api_version;      // Query: the Version parameter
  std::string_view target_prefix;    // JSON 1.1: before the operation in X-Amz-Target
};

namespace services {
inline constexpr ServiceInfo kSSM{"SSM", "ssm", "ssm", Protocol::kJson11, "2014-11-06", "AmazonSSM"};
inline constexpr ServiceInfo kLogs{"CloudWatch Logs", "logs", "logs", Protocol::kJson11,
                                   "2014-03-28", "Logs_20140328"};
inline constexpr ServiceInfo kEC2{"EC2", "ec2", "ec2", Protocol::kQuery, "2016-11-15", ""};
inline constexpr ServiceInfo kRDS{"RDS", "rds", "rds", Protocol::kQuery, "2014-10-31", ""};
inline constexpr ServiceInfo kCloudWatch{"CloudWatch", "monitoring", "monitoring", Protocol::kQuery,
                                         "2010-08-01", ""};
inline constexpr ServiceInfo kSTS{"STS", "sts", "sts", Protocol::kQuery, "2011-06-15", ""};
}  // namespace services

}  // namespace aws
