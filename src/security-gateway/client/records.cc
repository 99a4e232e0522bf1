// records.cc: the JSON keys of the gateway's records.
#include "security-gateway/client/records.h"

namespace security_gateway::client {

namespace rec = core::record;

// Ties each record's members to their JSON keys in one schema per type; the pointer argument is
// unnamed and never read, so it only selects the overload.
const rec::Schema<QuerySample>& RecordSchema(const QuerySample*) {
  // A function-local static is built once, on the first call, even when threads race to it, so the
  // returned reference can be kept.
  static const rec::Schema<QuerySample> s("QuerySample",
      rec::Field("text", &QuerySample::Text),
      rec::Field("plan", &QuerySample::Plan),
      rec::Field("planErrMsg", &QuerySample::PlanErrMsg),
      rec::Field("vaveId", &QuerySample::VaVeID, rec::kOmitEmpty));
  return s;
}

const rec::Schema<SaveSamplesResponse>& RecordSchema(const SaveSamplesResponse*) {
  static const rec::Schema<SaveSamplesResponse> s("SaveSamplesResponse",
      rec::Field("hashes", &SaveSamplesResponse::SampleIds),
      rec::Field("known", &SaveSamplesResponse::Known),
      rec::Field("queued", &SaveSamplesResponse::Queued),
      rec::Field("overload", &SaveSamplesResponse::Overload));
  return s;
}

}  // namespace security_gateway::client
