// hosts.h: the endpoints of monitored hosts: host records and properties,
// host configuration, database credentials, server settings, cluster and tags.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api-client/body.h"
#include "api-client/host_records.h"
#include "api-client/response.h"
#include "api-client/url.h"

namespace api_client {

class Client;
using TextMap = std::map<std::string, std::string>;

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}

  // GET /hosts carrying the compressed "{}", with every entry of every filter
  // as parameters (a later filter's key replaces an earlier one).
  ReplyOf<std::vector<Host>> List(const std::vector<Params>& filters);
  // GET /hosts/%d/credentials?type=%s carrying "{}"; the type goes in as it
  // is. An empty type sends nothing and fails with ErrEmptyHostType().
  ReplyOf<TextMap> GetCredentials(uint64_t host, std::string_view type);
  // PUT /hosts/%d/credentials?type=%s; an empty type: ErrEmptyHostType().
  // An unexpected answer body is reported by its length only.
  Reply SetCredentials(uint64_t host, std::string_view type, const TextMap& credentials);
  // PUT /hosts/%d with the value (the agent sends {"Description": text}).
  template <class T>
  Reply ModifyProperties(uint64_t host, const T& value) {
    return modifyProperties(host, Body::Json(value));
  }
  // PUT /hosts/%d/config.
  Reply PutConfig(uint64_t host, const TextMap& config);
  // PUT /hosts/%d/variables: server setting names to values.
  Reply ReportVariables(uint64_t host, const TextMap& variables);
  // PUT /hosts/%d/tags.
  Reply ModifyTags(uint64_t host, const TagsPayload& payload);

  // Facilities the agent does not use.
  ReplyOf<Host> Create(const Host& host);
  Reply Delete(uint64_t host);
  ReplyOf<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& request);
  ReplyOf<TextMap> GetConfig(uint64_t host);
  // PUT /hosts/%d/cluster with {"name": the trimmed name}; the cluster id.
  ReplyOf<int64_t> SetCluster(uint64_t host, std::string_view name);

 private:
  Reply modifyProperties(uint64_t host, Body body);
  Client* c_;
};

}  // namespace api_client
