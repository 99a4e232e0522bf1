// fake_aws.h: AWS API services on loopback for tests. One plain-HTTP server
// answers every service a test selects with AWS_ENDPOINT_URL_<ID>; each
// request's Signature V4 is recomputed from what arrived and refused as AWS
// refuses it ("SignatureDoesNotMatch"), then the call goes to the handler of
// its (service, action): Query protocol (form body, XML answer) or JSON 1.1
// (X-Amz-Target, JSON answer).
//
//   auto aws = testlib::fakeaws::FakeAws::Start();
//   aws->OnQuery("sts", "GetCallerIdentity", [](const Params&) {
//     return QueryOk("GetCallerIdentity", "<Account>1</Account>", kStsNs);
//   });
//   env["AWS_ENDPOINT_URL_STS"] = aws->Url();
//   ... calls ...
//   aws->Calls()   // every call in arrival order, with its parameters
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "testlib/fakeservice/fake_service.h"

namespace testlib::fakeaws {

using testlib::fakeservice::Answer;
using testlib::fakeservice::Recorded;
using Params = std::map<std::string, std::string>;

inline constexpr char kAccessKey[] = "AKIDFAKEAWSTEST";
inline constexpr char kSecretKey[] = "fake-aws-secret/key+0123456789";

inline constexpr char kEc2Ns[] = "http://ec2.amazonaws.com/doc/2016-11-15/";
inline constexpr char kRdsNs[] = "http://rds.amazonaws.com/doc/2014-10-31/";
inline constexpr char kStsNs[] = "https://sts.amazonaws.com/doc/2011-06-15/";
inline constexpr char kCloudWatchNs[] = "http://monitoring.amazonaws.com/doc/2010-08-01/";

// One call as the fake understood it.
struct Call {
  std::string service;  // the signing name: "ec2", "rds", "sts", "monitoring", "logs"
  std::string region;   // of the signature's scope
  std::string action;   // Query Action, or the JSON 1.1 operation
  Params params;        // Query parameters without Action and Version
  core::Json input;     // JSON 1.1 input (null for Query calls)
};

// Why the request's signature does not hold for these keys, or none.
// Also gives the scope's region and service.
std::optional<std::string> SignatureProblem(const Recorded& r, std::string_view key,
                                            std::string_view secret, std::string* region = nullptr,
                                            std::string* service = nullptr);

// "a=b&c=%2F" -> {a:b, c:/}; none for a broken escape or a parameter
// given twice.
std::optional<Params> ParseForm(std::string_view body);

// A Query success answer: <ActionResponse xmlns=ns><ActionResult>result
// </ActionResult><ResponseMetadata>...</ResponseMetadata></ActionResponse>.
Answer QueryOk(std::string_view action, std::string_view result, std::string_view ns);
// EC2's shape: the result's elements directly under <ActionResponse>.
Answer Ec2Ok(std::string_view action, std::string_view body);
// A Query error answer (ErrorResponse/Error/Code, Message).
Answer QueryError(int status, std::string_view code, std::string_view message);
// Escapes & < > " for XML text.
std::string XmlEscape(std::string_view s);

class FakeAws {
 public:
  using QueryHandler = std::function<Answer(const Call&)>;
  using JsonHandler = std::function<Answer(const Call&)>;

  static core::Result<std::unique_ptr<FakeAws>> Start();

  // "http://127.0.0.1:PORT".
  std::string Url() const;
  // Only calls signed for this region pass (empty: any region).
  void ExpectRegion(std::string region);
  // Only calls carrying this session token (temporary credentials) pass, as
  // AWS refuses a token it did not issue with the keys (empty: none needed).
  void ExpectSessionToken(std::string token);

  // Handlers by signing name and action; a later one replaces an earlier one.
  void OnQuery(std::string service, std::string action, QueryHandler h);
  void OnJson(std::string service, std::string operation, JsonHandler h);

  std::vector<Call> Calls() const;
  std::vector<Call> Calls(std::string_view action) const;
  // Requests refused for their signature (reasons).
  std::vector<std::string> Refused() const;
  bool WaitForCalls(size_t n, core::Duration timeout = std::chrono::seconds(10)) const;
  fakeservice::FakeService& Server() { return *svc_; }

 private:
  FakeAws() = default;
  std::optional<Answer> answer(const Recorded& r);

  std::unique_ptr<fakeservice::FakeService> svc_;
  mutable std::mutex mu_;
  std::string region_;                                   // guarded by mu_
  std::string token_;                                    // guarded by mu_
  std::map<std::pair<std::string, std::string>, QueryHandler> query_;  // guarded by mu_
  std::map<std::pair<std::string, std::string>, JsonHandler> json_;    // guarded by mu_
  std::vector<Call> calls_;                              // guarded by mu_
  std::vector<std::string> refused_;                     // guarded by mu_
};

}  // namespace testlib::fakeaws
