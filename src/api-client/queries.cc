// queries.cc: the query endpoints.
#include "api-client/queries.h"

#include <charconv>

#include "api-client/client.h"

namespace api_client {

// Maps each query operation to one client call. The senders pass their argument as a JSON body and
// return the bare Reply; the readers build a parameter map and have the answer decoded into a
// local value that is returned with the Reply. WaitExclusionRefresh turns one answer header into a
// number of seconds, with a fallback for text it cannot use.
Reply QueriesService::Create(const Query& query) {
  return c_->makeRequest("POST", "/queries", nullptr, Body::Json(query), {});
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return c_->makeRequest("PUT", "/queries", nullptr, Body::Json(queries), {});
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  return c_->makeRequest("POST", "/queries/samples", nullptr, Body::Json(samples), {});
}

ReplyOf<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& filter) {
  Params params;
  params["query"] = std::to_string(filter.Query);
  std::string hosts;
  for (size_t i = 0; i < filter.Hosts.size(); ++i) {
    if (i > 0) hosts += ',';
    hosts += std::to_string(filter.Hosts[i]);
  }
  // Hosts 3 and 7 give "3,7"; an empty list still sets the key, with an empty value.
  params["host"] = hosts;
  params["from"] = std::to_string(filter.From);
  params["until"] = std::to_string(filter.Until);
  if (filter.NestText) params["nest"] = "text";
  if (filter.Limit != 0) params["limit"] = std::to_string(filter.Limit);
  ReplyOf<std::vector<QuerySample>> out;
  out.reply = c_->makeRequest("GET", "/queries/samples", &params, {}, Target::Json(&out.value));
  return out;
}

int64_t WaitExclusionRefresh(std::string_view v) {
  constexpr int64_t kDefault = 86400;
  constexpr std::string_view kPrefix = "max-age=";
  if (!v.starts_with(kPrefix)) return kDefault;
  v.remove_prefix(kPrefix.size());
  int64_t n = 0;
  const char* begin = v.data();
  // std::from_chars takes a minus sign but no plus, so the plus is stepped over: "+60" reads as
  // 60.
  if (!v.empty() && v.front() == '+') ++begin;  // a sign is part of a decimal integer
  auto r = std::from_chars(begin, v.data() + v.size(), n);
  // "max-age=300" gives 300. Text left over ("300, private"), no digits, a number too large for
  // int64_t, and 0 or less each give the default.
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || begin == v.data() + v.size() || n < 1) {
    return kDefault;
  }
  return n;
}

WaitTypeExclusionsReply QueriesService::GetWaitTypeExclusions(const WaitTypeParams& p) {
  Params params{{"hostType", p.HostType}, {"dbName", p.DBName}, {"dbVersion", p.DBVersion}};
  WaitTypeExclusions ex;
  WaitTypeExclusionsReply out;
  out.reply = c_->makeRequest("GET", "/queries/waits/exclusions", &params, {}, Target::Json(&ex));
  // Taken before the error check, so a list that was decoded is returned even beside an error.
  if (ex.Data) out.data = std::move(*ex.Data);
  if (out.reply.ok()) {
    out.refresh_seconds = WaitExclusionRefresh(
        out.reply.response ? out.reply.response->Header("X-QV-Wait-Exclusion-Refresh") : "");
  }
  return out;
}

Reply QueriesService::AddDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return c_->makeRequest("PUT", "/queries/deadlocks", nullptr, Body::Json(deadlocks), {});
}

}  // namespace api_client
