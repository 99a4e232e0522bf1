// queries.h: the endpoints of query digests, query samples, deadlocks and
// wait-type exclusions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api-client/event_records.h"
#include "api-client/response.h"

namespace api_client {

class Client;

// The answer of GetWaitTypeExclusions.
struct WaitTypeExclusionsReply {
  std::vector<std::string> data;
  int64_t refresh_seconds = 0;  // 0 when the call failed
  Reply reply;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // POST /queries with one digest.
  Reply Create(const Query& query);
  // PUT /queries with the list.
  Reply BulkCreate(const std::vector<Query>& queries);
  // POST /queries/samples with the list.
  Reply AddSamples(const std::vector<QuerySample>& samples);

  // Facilities the agent does not use.
  ReplyOf<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);
  // The refresh period comes from "X-QV-Wait-Exclusion-Refresh: max-age=N",
  // 86400 when absent or not a positive integer.
  WaitTypeExclusionsReply GetWaitTypeExclusions(const WaitTypeParams& params);
  Reply AddDeadlocks(const std::vector<Deadlock>& deadlocks);

 private:
  Client* c_;
};

// The refresh period of a "max-age=N" header value (86400 when absent).
int64_t WaitExclusionRefresh(std::string_view header_value);

}  // namespace api_client
