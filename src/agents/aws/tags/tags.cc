// tags.cc: the EC2 and RDS tag readers.
#include "agents/aws/tags/tags.h"

#include "agents/aws/aws.h"
#include "agents/checkin/checkin.h"
#include "aws/config.h"
#include "aws/services.h"
#include "log/log.h"

namespace agents::aws::tags {
namespace {

constexpr std::string_view kRDSCheckin = "MonitorRDSTags";

std::string text(const pugi::xml_node& n, const char* name) { return n.child(name).text().as_string(); }

::aws::Client newClient(const ::aws::Config& cfg, const ::aws::ServiceInfo& svc, const Options& opts) {
  ::aws::Client c(cfg, svc);
  if (opts.retry) c.SetRetryPolicy(*opts.retry);
  return c;
}

// The RDS reader cannot start: reported where an operator looks (check-in,
// log, feature) and the agent runs on without cloud tags.
void rdsInitFailed(const std::string& why, const std::shared_ptr<features::Feature>& feature) {
  std::string msg = core::Sprintf("Cloud tags enabled but failed to initialize: %v", why);
  checkin::Update(kRDSCheckin, checkin::kError, msg);
  logging::Warnln(msg);
  if (feature) feature->SetStateExtra(features::kFailed, features::kSeverityError, msg);
}

// Who the credentials are: the account and the ARN (whose partition the
// resource name takes).
struct Caller {
  std::string account, arn;
};

core::Result<Caller> callerOf(const ::aws::XmlAnswer& x) {
  pugi::xml_node result = x.Root().child("GetCallerIdentityResult");
  Caller c{text(result, "Account"), text(result, "Arn")};
  if (c.account.empty()) return core::Error("STS GetCallerIdentity: no Account in the answer");
  return c;
}

}  // namespace

core::Result<Response> DecodeDescribeTags(const ::aws::XmlAnswer& x) {
  pugi::xml_node root = x.Root();
  if (std::string_view(root.name()) != "DescribeTagsResponse") {
    return core::Error(core::Sprintf("EC2 DescribeTags: unexpected answer <%s>", root.name()));
  }
  Response r;
  r.kind = Response::Kind::kEC2;
  for (pugi::xml_node item : root.child("tagSet").children("item")) {
    r.tags.emplace_back(text(item, "key"), text(item, "value"));
  }
  return r;
}

core::Result<Response> DecodeListTagsForResource(const ::aws::XmlAnswer& x) {
  pugi::xml_node root = x.Root();
  pugi::xml_node result = root.child("ListTagsForResourceResult");
  if (std::string_view(root.name()) != "ListTagsForResourceResponse" || !result) {
    return core::Error(core::Sprintf("RDS ListTagsForResource: unexpected answer <%s>", root.name()));
  }
  Response r;
  r.kind = Response::Kind::kRDS;
  for (pugi::xml_node tag : result.child("TagList").children("Tag")) {
    r.tags.emplace_back(text(tag, "Key"), text(tag, "Value"));
  }
  return r;
}

std::string RDSResourceName(const host::AWSHostInfo& info, std::string_view region,
                            std::string_view account, std::string_view caller_arn) {
  // arn:PARTITION:service:region:account:resource. Resource names live in the
  // caller's partition: "aws", "aws-cn" or "aws-us-gov".
  std::string partition = "aws";
  if (caller_arn.rfind("arn:", 0) == 0) {
    std::string_view rest = caller_arn.substr(4);
    std::string_view p = rest.substr(0, rest.find(':'));
    if (!p.empty() && p.size() < rest.size()) partition = std::string(p);
  }
  return core::Sprintf("arn:%s:rds:%s:%s:%s:%s", partition, region, account,
                       info.Cluster ? "cluster" : "db", info.Instance);
}

void MonitorEC2Tags(TagSource out, core::polytick::Subscriber sub, core::Duration interval,
                    const Options& opts) {
  ::aws::InstanceIdentityDocument doc;
  if (auto st = GetInstanceIdentity(&doc, opts.env); !st) {
    logging::Printf("EC2 GetInstanceIdentity failed: %s", st.error());
    return;
  }
  ::aws::LoadOptions lo;
  lo.env = opts.env;
  lo.region = doc.Region;
  auto cfg = ::aws::LoadDefaultConfig(lo);
  if (!cfg) {
    logging::Println("EC2 failed creating a session:", cfg.error());
    return;
  }
  auto ec2 = std::make_shared<::aws::Client>(newClient(*cfg, ::aws::services::kEC2, opts));
  std::map<std::string, std::string> request = {{"Filter.1.Name", "resource-id"},
                                                {"Filter.1.Value.1", doc.InstanceID}};
  monitor(out, std::move(sub), interval, [ec2, request, ctx = opts.ctx]() -> core::Result<Response> {
    auto x = ec2->Query(ctx, "DescribeTags", request);
    if (!x) return x.error();
    return DecodeDescribeTags(*x);
  }, opts.waiting, opts.ctx);
}

void MonitorRDSTags(TagSource out, core::polytick::Subscriber sub, core::Duration interval,
                    const host::Credentials& creds, std::shared_ptr<features::Feature> feature,
                    const Options& opts) {
  // A host whose name could not be resolved for the moment is asked about
  // again, before the first fetch: told as a failed initialisation, no tag
  // came for the agent's life over a moment without DNS.
  auto waited = host::WaitForRDSHostInfo(creds, opts.ctx, opts.clock != nullptr ? *opts.clock : core::RealClock(),
                                         [](const core::Error& e) {
                                           logging::Warnln("RDS tags: RDS host not identified yet, will keep trying:",
                                                           e.text());
                                         });
  if (!waited) return;  // the agent stopped
  auto info = std::move(*waited);
  if (!info) return rdsInitFailed(info.error().text(), feature);
  if (info->Region.empty()) {
    logging::Printf("RDS instance %s", info->Instance);
  } else {
    logging::Printf("RDS instance %s at region %s", info->Instance, info->Region);
  }

  ::aws::LoadOptions lo;
  lo.env = opts.env;
  auto cfg = ::aws::LoadDefaultConfig(lo);
  if (!cfg) return rdsInitFailed(cfg.error().text(), feature);
  auto sts = std::make_shared<::aws::Client>(newClient(*cfg, ::aws::services::kSTS, opts));
  auto who = sts->Query(opts.ctx, "GetCallerIdentity", {});
  // Cancelled by the agent's stop: no failure to tell, nothing to start.
  if (!who && opts.ctx.IsDone()) return;
  // A caller identity that could not be had for now (the network, a 5xx or
  // throttling answer) is asked for again by the fetches, whose failures it
  // shares: it ended the reader for the agent's life. A refusal still does.
  if (!who && !::aws::Transient(who.error())) return rdsInitFailed(who.error().text(), feature);
  auto caller = std::make_shared<std::optional<Caller>>();
  if (who) {
    auto c = callerOf(*who);
    if (!c) return rdsInitFailed(c.error().text(), feature);
    *caller = *c;
  } else {
    logging::Warnln("RDS tags: caller identity not available yet, asked again at the next fetch:",
                    who.error().text());
  }

  // An endpoint that does not name its region (an identifier given with the
  // credentials) is taken to be in the region the AWS configuration names.
  ::aws::Config rds_cfg = *cfg;
  if (!info->Region.empty()) rds_cfg.region = info->Region;
  auto rds = std::make_shared<::aws::Client>(newClient(rds_cfg, ::aws::services::kRDS, opts));
  monitor(out, std::move(sub), interval,
          [rds, sts, caller, host = *info, region = rds_cfg.region, ctx = opts.ctx]() -> core::Result<Response> {
            if (!*caller) {
              auto w = sts->Query(ctx, "GetCallerIdentity", {});
              if (!w) return w.error();
              auto c = callerOf(*w);
              if (!c) return c.error();
              *caller = *c;
            }
            std::string name = RDSResourceName(host, region, (*caller)->account, (*caller)->arn);
            auto x = rds->Query(ctx, "ListTagsForResource", {{"ResourceName", name}});
            if (!x) return x.error();
            return DecodeListTagsForResource(*x);
          },
          opts.waiting, opts.ctx);
}

}  // namespace agents::aws::tags
