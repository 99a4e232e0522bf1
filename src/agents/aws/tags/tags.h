// tags.h: the AWS tags of the watched resource as host tags. One task per
// agent polls EC2 DescribeTags (on-host) or RDS ListTagsForResource
// (off-host) every `cloud-tags-interval` and sends the valid tags, whole, to
// the synchroniser's "CloudTags" source.
//
//   auto sub = ticker.Subscribe("CloudTags");
//   auto src = syncer->AddSource(sub.Name());
//   core::StartTask("CloudTags", [=] {
//     tags::MonitorRDSTags(src, sub, interval, creds);   // or MonitorEC2Tags
//     src.Close();
//     sub.Unsubscribe();
//   });
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/aws/host/host.h"
#include "agents/features/features.h"
#include "api-client/host_records.h"
#include "aws/client.h"
#include "aws/env.h"
#include "core/chan.h"
#include "core/duration.h"
#include "core/polytick/polytick.h"
#include "core/result.h"

namespace agents::aws::tags {

using TagSource = core::Chan<api_client::TagsPayload>;

// Consecutive failed fetches after which the reader gives up.
inline constexpr int kMaxErrorReattempts = 3;

// A fetch's answer: the tags of an EC2 DescribeTags or an RDS
// ListTagsForResource answer, in the answer's order.
struct Response {
  enum class Kind { kNone, kEC2, kRDS };
  Kind kind = Kind::kNone;
  std::vector<std::pair<std::string, std::string>> tags;  // key, value
};
using Fetch = std::function<core::Result<Response>()>;

// The tags of the answers' XML ("tagSet"/"item"/"key","value"; "TagList"/
// "Tag"/"Key","Value"). An answer of another shape is an error.
core::Result<Response> DecodeDescribeTags(const ::aws::XmlAnswer& x);
core::Result<Response> DecodeListTagsForResource(const ::aws::XmlAnswer& x);

// Valid tags only; each other one is logged and skipped.
std::vector<api_client::Tag> parseTags(const Response& r);

// The polling loop: a fetch on the first tick and then every interval (whole
// seconds; below one second nothing is fetched); ends when the ticks end or
// after kMaxErrorReattempts failures in a row.
// `waiting`, when set, is called once the loop waits for its first tick.
// A fetch that fails once `ctx` (the fetches' own) is done ends the loop
// quietly: the agent's stop cancelled it, it did not fail.
void monitor(TagSource& out, core::polytick::Subscriber sub, core::Duration interval,
             const Fetch& fetch, const std::function<void()>& waiting = nullptr,
             const core::Context& ctx = core::Context::Background());

// What the readers need from their surroundings; tests give their own.
struct Options {
  ::aws::Env env = ::aws::Env::Process();
  std::optional<::aws::RetryPolicy> retry;  // none: the AWS client's default
  // Called once the reader waits for its first tick (tests tick only then).
  std::function<void()> waiting;
  // Every AWS request runs under it; the agent passes its ticker's stop
  // context, so an endpoint that never answers does not hold the reader's
  // subscription, and with it the agent's stop.
  core::Context ctx = core::Context::Background();
  // The waits before an RDS host whose name could not be resolved for the
  // moment is identified again. Null: the real clock.
  core::Clock* clock = nullptr;
};

// On-host: the tags of the EC2 instance the agent runs on.
void MonitorEC2Tags(TagSource out, core::polytick::Subscriber sub, core::Duration interval,
                    const Options& opts = {});

// Off-host: the tags of the RDS instance or Aurora cluster of the connection.
void MonitorRDSTags(TagSource out, core::polytick::Subscriber sub, core::Duration interval,
                    const host::Credentials& creds,
                    std::shared_ptr<features::Feature> feature = nullptr, const Options& opts = {});

// "arn:<partition>:rds:<region>:<account>:db:<id>" (":cluster:" for a
// cluster), the partition taken from the caller identity's ARN.
std::string RDSResourceName(const host::AWSHostInfo& info, std::string_view region,
                            std::string_view account, std::string_view caller_arn);

}  // namespace agents::aws::tags
