// errors.cc: the listing error and the codes the CloudWatch error logger
// compares.
#include "agents/common/errlogger.h"
#include "agents/metricagent/cloudwatch/cloudwatch.h"
#include "core/format.h"

namespace agents::metricagent::cloudwatch {

core::Error errCWListMetrics(int page, const core::Error& err) {
  auto p = std::make_shared<ListMetricsError>();
  p->pageNum = page;
  p->err = err;
  // Page 1 goes unnamed; a failure on page 3 reads "unable to read cloudwatch metrics, page 3:
  // ...".
  std::string clause = page > 1 ? core::Sprintf(", page %d", page) : std::string();
  return core::Error::WithPayload(core::Sprintf("unable to read cloudwatch metrics%s: %s", clause, err.text()),
                                  std::move(p));
}

std::string getCwPseudoErrCode(const core::Error& err) {
  // Unwrapped before the text is cut: the wrapper's own text up to its colon would be the same for
  // all first-page failures, whatever their cause.
  if (auto* l = err.As<ListMetricsError>()) return getCwPseudoErrCode(l->err);
  if (auto* a = err.As<::aws::ApiError>(); a != nullptr && !a->code.empty()) return a->code;
  const std::string& t = err.text();
  // Without a colon, find gives npos and the whole text becomes the code.
  return t.substr(0, t.find(':'));
}

std::optional<core::Error> getCodedError(const std::optional<core::Error>& err) {
  // No error stays none, so errUpdate can pass a success on.
  if (!err) return std::nullopt;
  return common::GetCodedError(err, getCwPseudoErrCode(*err));
}

}  // namespace agents::metricagent::cloudwatch
