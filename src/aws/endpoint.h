// endpoint.h: the URL a service is called at.
#pragma once

#include <string>

#include "aws/env.h"
#include "aws/services.h"

namespace aws {

// "AWS_ENDPOINT_URL_" and the service id upper-cased with blanks and hyphens
// as "_": AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL_CLOUDWATCH_LOGS.
std::string EndpointVariable(const ServiceInfo& svc);

// In order: the service's own variable, AWS_ENDPOINT_URL (both ignored when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS is "true"), then
// https://<prefix>.<region>.amazonaws.com (".amazonaws.com.cn" in the cn-
// regions). Empty when no override is set and the region is empty.
std::string ResolveEndpoint(const Env& env, const ServiceInfo& svc, const std::string& region);

}  // namespace aws
