// attributes.cc: the instance (or cluster) attributes sent with the server
// settings, and the enhanced-monitoring settings they reveal.
#include <mutex>

#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "aws/services.h"
#include "core/format.h"
#include "log/log.h"

namespace agents::metricagent::cloudwatch {
namespace {

// Asks RDS to describe one instance or one cluster and sends its class and enhanced-monitoring
// state as settings. Both queries take the same path: call, collect the matching records, insist
// on exactly one, read it, send, log. The instance query also stores the monitoring interval and
// log stream in a process-wide record and reads it back for the text it sends; the cluster query
// leaves that record alone. Both return false only when the call failed with an error that counts
// as transient.
std::mutex g_enhanced_mu;
EnhancedSettings g_enhanced;  // guarded by g_enhanced_mu

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // A non-blank character was found above, so this search succeeds too and the length below is at
  // least 1.
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// One-line dump of an XML record for the debug log.
std::string dump(const pugi::xml_node& n) {
  std::string out = "{";
  for (pugi::xml_node c : n.children()) {
    // Keeps only elements that begin with plain text; nested records and empty elements are left
    // out.
    if (c.type() != pugi::node_element || !c.first_child() || c.first_child().type() != pugi::node_pcdata) continue;
    if (out.size() > 1) out += " ";
    out += std::string(c.name()) + ":" + c.text().as_string();
  }
  return out + "}";
}

// "mysql" and "8.0.35" give "mysql 8.0.35"; if either element is absent the result is "unknown".
std::string engineText(const pugi::xml_node& n) {
  pugi::xml_node e = n.child("Engine"), v = n.child("EngineVersion");
  if (!e || !v) return "unknown";
  return trim(std::string(e.text().as_string()) + " " + v.text().as_string());
}

// A callback replaces the warning, and only the callback receives the code, which is empty when
// the call succeeded but the record count was wrong.
void tellFailure(const AttributesFailure& failed, const std::string& line, const std::string& code) {
  if (failed) {
    failed(line, code);
  } else {
    logging::Warnln(line);
  }
}

::aws::Client rdsClient(const ::aws::Config& cfg, const Options& opts) {
  ::aws::Client c(cfg, ::aws::services::kRDS);
  if (opts.retry) c.SetRetryPolicy(*opts.retry);
  return c;
}

}  // namespace

// Returns a copy, so the caller can read it without holding the lock.
EnhancedSettings GetEnhancedSettings() {
  std::lock_guard<std::mutex> lock(g_enhanced_mu);
  return g_enhanced;
}

void SetEnhancedSettings(EnhancedSettings s) {
  std::lock_guard<std::mutex> lock(g_enhanced_mu);
  g_enhanced = std::move(s);
}

bool getRdsInstanceAttributes(const ::aws::Config& cfg, const std::string& id,
                              common::sendstuff::VarsChan& settings, const Options& opts,
                              const AttributesFailure& failed) {
  auto x = rdsClient(cfg, opts).Query(opts.ctx, "DescribeDBInstances",
                                      {{"DBInstanceIdentifier", id}});
  // The nodes are handles into the document held by x, so x must outlive them. After a failed call
  // the list stays empty and the message reports length 0.
  std::vector<pugi::xml_node> found;
  if (x) {
    for (pugi::xml_node i : x->Root().child("DescribeDBInstancesResult").child("DBInstances").children("DBInstance")) {
      found.push_back(i);
    }
  }
  if (!x && opts.ctx.IsDone()) return true;  // cancelled by the agent's stop
  if (!x || found.size() != 1) {
    tellFailure(failed, core::Sprintf("DescribeDBInstances[%s] failed [res len %d]: %v", id, found.size(),
                                      x ? std::string("<nil>") : x.error().text()),
                x ? std::string() : getCwPseudoErrCode(x.error()));
    // An answer with 0 or 2 records gives true, as does a lasting error; a transient error gives
    // false.
    return x.ok() || !::aws::Transient(x.error());
  }
  pugi::xml_node inst = found[0];
  std::string type = trim(inst.child("DBInstanceClass").text().as_string());
  // An absent element reads as empty text, so it ends here as well, before the shared record is
  // changed or a setting is sent.
  if (type.empty()) {
    logging::Warnf("DescribeDBInstances[%s] returned a nil or blank DBInstanceClass", id);
    return true;
  }
  std::string engine = engineText(inst);
  pugi::xml_node arn = inst.child("EnhancedMonitoringResourceArn");
  pugi::xml_node interval = inst.child("MonitoringInterval");
  if (arn && interval) {
    EnhancedSettings s = GetEnhancedSettings();
    s.interval = interval.text().as_llong();
    std::string a = arn.text().as_string();
    size_t at = a.find("log-stream:");
    // The marker must occur exactly once, and the stream is what follows it: "x:log-stream:db-AB"
    // gives "db-AB". With an interval outside 1 to 60, the stream is not updated.
    if (s.interval >= 1 && s.interval <= 60 && at != std::string::npos &&
        a.find("log-stream:", at + 1) == std::string::npos) {
      s.stream = trim(a.substr(at + std::string_view("log-stream:").size()));
    }
    SetEnhancedSettings(s);
  }
  EnhancedSettings s = GetEnhancedSettings();
  // The stream decides between ON and OFF; the interval only fills in the text, so 15 gives "ON
  // [15 secs]".
  std::string enhanced = s.stream.empty() ? "OFF" : core::Sprintf("ON [%d secs]", s.interval);
  settings.Send({{"awsRdsInstanceType", type}, {"awsRdsEnhancedMonitoring", enhanced}});
  logging::Printf("AWS RDS %s; instance type %s; enhanced monitoring %s", engine, type, enhanced);
  logging::Debugln("DBInstance:", dump(inst));
  return true;
}

bool getRdsClusterAttributes(const ::aws::Config& cfg, const std::string& id,
                             common::sendstuff::VarsChan& settings, const Options& opts,
                             const AttributesFailure& failed) {
  auto x = rdsClient(cfg, opts).Query(opts.ctx, "DescribeDBClusters",
                                      {{"DBClusterIdentifier", id}});
  std::vector<pugi::xml_node> found;
  if (x) {
    for (pugi::xml_node c : x->Root().child("DescribeDBClustersResult").child("DBClusters").children("DBCluster")) {
      found.push_back(c);
    }
  }
  if (!x && opts.ctx.IsDone()) return true;  // cancelled by the agent's stop
  if (!x || found.size() != 1) {
    tellFailure(failed, core::Sprintf("DescribeDBClusters[%s] failed [res len %d]: %v", id, found.size(),
                                      x ? std::string("<nil>") : x.error().text()),
                x ? std::string() : getCwPseudoErrCode(x.error()));
    return x.ok() || !::aws::Transient(x.error());
  }
  pugi::xml_node c = found[0];
  // A missing MultiAZ element reads as empty text and so counts as a plain cluster.
  std::string kind = std::string_view(c.child("MultiAZ").text().as_string()) == "true" ? "MultiAZ cluster" : "cluster";
  // Sends the same two keys as the instance query, with fixed values: no instance class is read
  // from a cluster record.
  settings.Send({{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}});
  logging::Println("AWS RDS", engineText(c), kind);
  logging::Debugln("DBCluster:", dump(c));
  return true;
}

}  // namespace agents::metricagent::cloudwatch
