// ec2meta.cc: reading and decoding the instance's own metadata.
#include "aws/ec2meta.h"

#include "core/json.h"

namespace aws {
namespace {

// Copies the text member `name` into *out; a member of another type is an
// error, an absent or null one leaves *out empty.
core::Status textMember(const core::Json& j, const char* name, std::string* out) {
  auto it = j.find(name);
  // Nothing is written on this path, so *out stays empty only because both decoders pass the
  // strings of a freshly made struct. A reused struct would keep its old text for an absent
  // member.
  if (it == j.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return core::Error(std::string("member \"") + name + "\" is not a text");
  *out = it->get<std::string>();
  return core::Ok();
}

}  // namespace

// The labels are the struct's field names, not the JSON names the decoder looks up: "ImageID"
// here, "imageId" there.
void FormatValue(core::FmtState& st, const InstanceIdentityDocument& d) {
  st.Record("aws.InstanceIdentityDocument", core::Field("AccountID", d.AccountID),
            core::Field("Architecture", d.Architecture),
            core::Field("AvailabilityZone", d.AvailabilityZone), core::Field("ImageID", d.ImageID),
            core::Field("InstanceID", d.InstanceID), core::Field("InstanceType", d.InstanceType),
            core::Field("KernelID", d.KernelID), core::Field("PendingTime", d.PendingTime),
            core::Field("PrivateIP", d.PrivateIP), core::Field("RamdiskID", d.RamdiskID),
            core::Field("Region", d.Region), core::Field("Version", d.Version));
}

void FormatValue(core::FmtState& st, const IamInfo& i) {
  st.Record("aws.IamInfo", core::Field("Code", i.Code), core::Field("LastUpdated", i.LastUpdated),
            core::Field("InstanceProfileArn", i.InstanceProfileArn),
            core::Field("InstanceProfileID", i.InstanceProfileID));
}

bool MetadataAvailable(Imds& imds, const core::Context& ctx) {
  if (imds.Disabled()) return false;
  // Any error counts as unavailable, a timeout as much as a missing path; the id itself is
  // dropped.
  return imds.Get(ctx, "meta-data/instance-id").ok();
}

core::Result<InstanceIdentityDocument> GetInstanceIdentityDocument(
    Imds& imds, const core::Context& ctx, InstanceIdentityDocument* partial) {
  auto body = imds.Get(ctx, "dynamic/instance-identity/document");
  if (!body) return body.error().Wrap("EC2 instance identity document");
  // The decoder already puts the same prefix on its errors, so wrapping them here would repeat it.
  // When the fetch above fails, *partial is left untouched.
  return DecodeInstanceIdentityDocument(*body, partial);
}

core::Result<InstanceIdentityDocument> DecodeInstanceIdentityDocument(
    std::string_view body, InstanceIdentityDocument* partial) {
  auto j = core::ParseJson(body);
  if (!j) return j.error().Wrap("EC2 instance identity document");
  if (!j->is_object()) return core::Error("EC2 instance identity document: not a JSON object");
  InstanceIdentityDocument d;
  // Ties each JSON name to a string inside d. The order matters to callers that pass `partial`,
  // since decoding stops at the first member of a wrong type: with a number as "imageId",
  // accountId, architecture and availabilityZone are filled if present, while region stays empty
  // even if the document has it.
  struct {
    const char* name;
    std::string* out;
  } members[] = {{"accountId", &d.AccountID},   {"architecture", &d.Architecture},
                 {"availabilityZone", &d.AvailabilityZone}, {"imageId", &d.ImageID},
                 {"instanceId", &d.InstanceID}, {"instanceType", &d.InstanceType},
                 {"kernelId", &d.KernelID},     {"pendingTime", &d.PendingTime},
                 {"privateIp", &d.PrivateIP},   {"ramdiskId", &d.RamdiskID},
                 {"region", &d.Region},         {"version", &d.Version}};
  for (const auto& m : members) {
    if (auto st = textMember(*j, m.name, m.out); !st) {
      // The only place *partial is written. On success, and for a body that is not a JSON object,
      // it keeps what the caller had in it.
      if (partial != nullptr) *partial = d;
      return st.error().Wrap("EC2 instance identity document");
    }
  }
  return d;
}

core::Result<std::string> GetMetadataRegion(Imds& imds, const core::Context& ctx) {
  auto body = imds.Get(ctx, "meta-data/placement/region");
  if (!body) return body.error().Wrap("EC2 metadata region");
  // An empty answer is passed on as a success, so callers must check for it before building a host
  // name from the region.
  return std::move(*body);
}

core::Result<IamInfo> GetIamInfo(Imds& imds, const core::Context& ctx) {
  auto body = imds.Get(ctx, "meta-data/iam/info");
  if (!body) return body.error().Wrap("EC2 IAM info");
  return DecodeIamInfo(*body);
}

core::Result<IamInfo> DecodeIamInfo(std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j) return j.error().Wrap("EC2 IAM info");
  if (!j->is_object()) return core::Error("EC2 IAM info: not a JSON object");
  IamInfo i;
  // The braced list needs pairs of one type, here const char* and std::string*; a member that is
  // not a string would not fit.
  for (auto [name, out] : {std::pair{"Code", &i.Code}, std::pair{"LastUpdated", &i.LastUpdated},
                           std::pair{"InstanceProfileArn", &i.InstanceProfileArn},
                           std::pair{"InstanceProfileId", &i.InstanceProfileID}}) {
    if (auto st = textMember(*j, name, out); !st) return st.error().Wrap("EC2 IAM info");
  }
  // Tested after the members are read. An absent or null Code is still empty here and is refused
  // as well.
  if (i.Code != "Success") return core::Error("EC2 IAM info: code " + i.Code);
  return i;
}

}  // namespace aws
