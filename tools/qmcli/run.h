// run.h: the qmcli commands that run the query-metrics loop and the
// activity sampler (run.cc).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace qmcli {

// args[0] is the DSN, then the command's flags.
int Metrics(const std::vector<std::string>& args);
int Samples(const std::vector<std::string>& args);
int Usage();
int Fail(const core::Error& e);

}  // namespace qmcli
