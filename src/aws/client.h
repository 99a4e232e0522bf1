// client.h: one AWS service's API client: signed calls in the JSON 1.1
// protocol (SSM, CloudWatch Logs) or the Query protocol with XML answers
// (EC2, RDS, CloudWatch, STS), with retries of transient failures.
//
//   aws::Client ssm(*cfg, aws::services::kSSM);
//   auto out = ssm.Json(ctx, "GetParametersByPath", {{"Path", "/p1/"}});
//   aws::Client ec2(*cfg, aws::services::kEC2);
//   auto doc = ec2.Query(ctx, "DescribeInstances", {{"InstanceId.1", "i-0abc"}});
//   if (!doc) { if (auto* e = doc.error().As<aws::ApiError>()) e->code ...; }
//   doc->Root().child("reservationSet") ...
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "aws/config.h"
#include "aws/services.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/json.h"
#include "core/result.h"

namespace aws {

// An error answer of a service, attached to the returned error: compare
// `code` ("ParameterNotFound", "AccessDeniedException", "Throttling"), never
// the text.
struct ApiError : core::ErrorPayload {
  int status = 0;
  std::string code;
  std::string message;
  std::string request_id;
};

// A Query answer: the parsed XML document.
class XmlAnswer {
 public:
  XmlAnswer() : doc_(std::make_shared<pugi::xml_document>()) {}
  pugi::xml_node Root() const { return doc_->document_element(); }
  pugi::xml_document& doc() { return *doc_; }

 private:
  std::shared_ptr<pugi::xml_document> doc_;
};

struct RetryPolicy {
  // Attempts per call; throttling, 5xx answers and transport failures are
  // tried again, after 100 ms, 200 ms, ... (at most max_backoff).
  int max_attempts = 3;
  core::Duration base_backoff = std::chrono::milliseconds(100);
  core::Duration max_backoff = std::chrono::seconds(5);
};

class Client {
 public:
  Client(Config cfg, const ServiceInfo& svc);

  // The JSON 1.1 protocol: the operation's input as a JSON object, the
  // answer's JSON value.
  core::Result<core::Json> Json(const core::Context& ctx, std::string_view operation,
                                const core::Json& input);
  // The Query protocol: Action, Version and the parameters form-encoded in a
  // POST; the XML answer.
  core::Result<XmlAnswer> Query(const core::Context& ctx, std::string_view action,
                                const std::map<std::string, std::string>& params);

  void SetRetryPolicy(RetryPolicy p) { retry_ = p; }
  // The URL calls go to; empty when no region and no override are known.
  const std::string& Endpoint() const { return endpoint_; }
  const Config& config() const { return cfg_; }

 private:
  struct Raw {
    int status = 0;
    std::string status_text;
    std::string body;
    std::string request_id;
    std::string error_type;  // X-Amzn-ErrorType
  };
  core::Result<Raw> call(const core::Context& ctx, std::string_view operation,
                         const std::string& content_type, const std::string& target,
                         const std::string& body);
  core::Error apiError(std::string_view operation, const Raw& raw) const;

  Config cfg_;
  ServiceInfo svc_;
  std::string endpoint_;
  RetryPolicy retry_;
};

// A failure that asking again later may end: no answer (the connection
// failed or timed out), a 5xx or 429 answer, or a throttling code, which a
// call tries again itself until its attempts run out. No region, no
// credentials and other error answers (a refusal) are not.
bool Transient(const core::Error& err);

// Form encoding as the Query protocol writes it: RFC 3986 unreserved bytes
// kept, everything else percent-encoded; pairs in key order.
std::string FormEncode(const std::map<std::string, std::string>& params);

// The error of an answer's body: JSON 1.1 ("__type", "message") or Query XML
// ("Error"/"Code", "Message", "RequestId"). Unknown shapes leave code empty.
ApiError ParseErrorBody(std::string_view body, int status);

}  // namespace aws
