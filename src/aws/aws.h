// aws.h: what other packages may include of the AWS layer.
#pragma once

#include "aws/client.h"       // Client, ApiError, XmlAnswer, RetryPolicy
#include "aws/config.h"       // Config, LoadDefaultConfig, ErrNoRegion
#include "aws/credentials.h"  // Credentials, providers, ErrNoCredentials
#include "aws/endpoint.h"     // ResolveEndpoint
#include "aws/imds.h"         // Imds: instance metadata (IMDSv2)
#include "aws/ec2meta.h"      // the instance's identity, region, IAM info
#include "aws/services.h"     // ServiceInfo, services::kSSM, ...
#include "aws/sigv4.h"        // Sign, SignRequest
