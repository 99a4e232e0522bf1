// identity.cc: the EC2 instance identity from the metadata service.
#include "agents/aws/aws.h"

#include "aws/config.h"
#include "aws/imds.h"
#include "log/log.h"

namespace agents::aws {

const core::Error& ErrMetadataUnavailable() {
  static const core::Error e =
      core::Error::Sentinel("EC2 metadata not available or agent not running within an EC2 instance");
  return e;
}

const core::Error& ErrBlankInstanceID() {
  static const core::Error e = core::Error::Sentinel("EC2 blank InstanceID");
  return e;
}

const core::Error& ErrBlankRegion() {
  static const core::Error e = core::Error::Sentinel("EC2 metadata region is empty");
  return e;
}

xnet::Client MetadataHttpClient() {
  xnet::TransportOptions o;
  o.dial_timeout = kMetadataDialTimeout;
  o.tls_handshake_timeout = kMetadataTlsTimeout;
  o.response_header_timeout = kMetadataRequestTimeout;
  xnet::Client c;
  c.transport = std::make_shared<xnet::Transport>(std::move(o));
  c.timeout = kMetadataRequestTimeout;
  return c;
}

core::Status GetInstanceIdentity(::aws::InstanceIdentityDocument* doc, const ::aws::Env& env) {
  *doc = {};
  ::aws::LoadOptions lo;
  lo.env = env;
  lo.http = MetadataHttpClient();
  // The session checks the configuration the same way every other AWS client
  // does: a broken config file shows here.
  auto cfg = ::aws::LoadDefaultConfig(lo);
  if (!cfg) {
    logging::Println("EC2 failed creating a session:", cfg.error());
    return cfg.error();
  }
  ::aws::Imds imds(cfg->env, cfg->http, cfg->clock);
  const core::Context& ctx = core::Context::Background();
  if (!::aws::MetadataAvailable(imds, ctx)) return ErrMetadataUnavailable();

  auto got = ::aws::GetInstanceIdentityDocument(imds, ctx, doc);
  if (!got) {
    logging::Println("EC2 identity:", core::Sprintf("%+v", *doc));
    return got.error();
  }
  *doc = std::move(*got);
  if (doc->Region.empty()) {
    auto region = ::aws::GetMetadataRegion(imds, ctx);
    if (!region || region->empty()) {
      logging::Println("EC2 GetRegion failed:", region ? std::string() : region.error().text());
      if (!region) return region.error();
      // An instance without a region cannot be asked about anything: say so
      // here rather than let every later call fail without one.
      return ErrBlankRegion();
    }
    doc->Region = std::move(*region);
  }
  if (doc->InstanceID.empty()) {
    logging::Println("EC2 blank InstanceID");
    return ErrBlankInstanceID();
  }
  if (auto iam = ::aws::GetIamInfo(imds, ctx)) {
    logging::Printf("EC2 IAMinfo: %#v", *iam);
  }
  return core::Ok();
}

}  // namespace agents::aws
