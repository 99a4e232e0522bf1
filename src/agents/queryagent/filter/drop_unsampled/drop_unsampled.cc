// drop_unsampled.cc: the unsampled filter.
#include "agents/queryagent/filter/drop_unsampled/drop_unsampled.h"

namespace agents::queryagent::filter::drop_unsampled {

FilterPtr New() { return std::make_shared<DropUnsampledFilter>(); }

}  // namespace agents::queryagent::filter::drop_unsampled
