// ec2meta.h: what the instance metadata service tells about the instance
// itself: whether it answers at all, the identity document, the region and
// the instance profile.
//
//   aws::Imds imds(env, http);
//   if (!aws::MetadataAvailable(imds, ctx)) ...;
//   auto doc = aws::GetInstanceIdentityDocument(imds, ctx);
#pragma once

#include <string>
#include <string_view>

#include "aws/imds.h"
#include "core/context.h"
#include "core/format.h"
#include "core/result.h"

namespace aws {

// The fields of dynamic/instance-identity/document (JSON, camel-case names).
struct InstanceIdentityDocument {
  std::string AccountID;         // "accountId"
  std::string Architecture;      // "architecture"
  std::string AvailabilityZone;  // "availabilityZone"
  std::string ImageID;           // "imageId"
  std::string InstanceID;        // "instanceId"
  std::string InstanceType;      // "instanceType"
  std::string KernelID;          // "kernelId"
  std::string PendingTime;       // "pendingTime"
  std::string PrivateIP;         // "privateIp"
  std::string RamdiskID;         // "ramdiskId"
  std::string Region;            // "region"
  std::string Version;           // "version"
};
void FormatValue(core::FmtState& st, const InstanceIdentityDocument& d);
inline const char* FormatTypeName(const InstanceIdentityDocument*) {
  return "aws.InstanceIdentityDocument";
}

// meta-data/iam/info.
struct IamInfo {
  std::string Code;  // "Success" when the instance has a usable profile
  std::string LastUpdated;
  std::string InstanceProfileArn;
  std::string InstanceProfileID;
};
void FormatValue(core::FmtState& st, const IamInfo& i);
inline const char* FormatTypeName(const IamInfo*) { return "aws.IamInfo"; }

// True when a session can be had and meta-data/instance-id answers. Sends
// nothing when the metadata service is disabled.
bool MetadataAvailable(Imds& imds, const core::Context& ctx);

// The identity document. A document that is not a JSON object is an error;
// members of another type than text are errors too (the document read so far
// is returned in `partial` then).
core::Result<InstanceIdentityDocument> GetInstanceIdentityDocument(
    Imds& imds, const core::Context& ctx, InstanceIdentityDocument* partial = nullptr);

// The decoding of the two JSON answers, for the readers above and for tests.
core::Result<InstanceIdentityDocument> DecodeInstanceIdentityDocument(
    std::string_view body, InstanceIdentityDocument* partial = nullptr);
core::Result<IamInfo> DecodeIamInfo(std::string_view body);

// meta-data/placement/region (may be empty).
core::Result<std::string> GetMetadataRegion(Imds& imds, const core::Context& ctx);

// The instance profile; a Code other than "Success" is an error.
core::Result<IamInfo> GetIamInfo(Imds& imds, const core::Context& ctx);

}  // namespace aws
