// aws_cloud_fuzz.cc: arbitrary bytes as an instance identity document, an IAM
// info answer, an EC2 or RDS tag answer, an RDS log listing page, a log
// portion, a marker, an enhanced-monitoring report and a hosts file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/aws/host/host.h"
#include "agents/aws/slowlog/slowlog.h"
#include "agents/aws/tags/tags.h"
#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "aws/client.h"
#include "aws/ec2meta.h"
#include "core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)aws::DecodeInstanceIdentityDocument(text);
  (void)aws::DecodeIamInfo(text);
  if (auto j = core::ParseJson(text)) (void)agents::metricagent::cloudwatch::EnhancedReportMetrics(*j);
  aws::XmlAnswer x;
  if (x.doc().load_buffer(text.data(), text.size()) && x.Root()) {
    if (auto r = agents::aws::tags::DecodeDescribeTags(x)) (void)agents::aws::tags::parseTags(*r);
    if (auto r = agents::aws::tags::DecodeListTagsForResource(x)) (void)agents::aws::tags::parseTags(*r);
    if (auto p = agents::aws::slowlog::DecodeListingPage(x)) {
      agents::aws::slowlog::OrderLogFiles(p->files);
      (void)agents::aws::slowlog::ListingOf(p->files);
    }
    if (auto p = agents::aws::slowlog::DecodePortion(x)) {
      agents::aws::slowlog::FileIndex cur, prev{"1", 1000};
      if (auto fi = agents::aws::slowlog::ParseMarker(p->marker)) cur = *fi;
      (void)agents::aws::slowlog::RepairTruncated(p->data, p->marker, cur, prev);
    }
  }
  (void)agents::aws::host::HostsFileLists(text, "localhost");
  std::string marker(text);
  (void)agents::aws::slowlog::incrementMarker(marker, 1024);
  return 0;
}
