// records.h: what the security gateway stores and answers: sample texts with
// their plans and EXPLAIN errors, and the ids it gives them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record/schema.h"

namespace security_gateway::client {

using SampleID = std::string;

// A JSON text written as the value it holds; empty is written as null. A plan
// that is not valid JSON fails the whole encoding, so nothing is sent.
using RawJsonString = core::record::RawJson;

struct QuerySample {
  std::string Text;        // "text"
  RawJsonString Plan;      // "plan"
  std::string PlanErrMsg;  // "planErrMsg"
  std::string VaVeID;      // "vaveId", left out when empty
  bool operator==(const QuerySample&) const = default;
};
const core::record::Schema<QuerySample>& RecordSchema(const QuerySample*);

struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;  // "hashes": in the order the samples were sent
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;
};
const core::record::Schema<SaveSamplesResponse>& RecordSchema(const SaveSamplesResponse*);

}  // namespace security_gateway::client
