// interval.cc: the text form of an interval.
#include "zel/model/interval/interval.h"

#include "core/format.h"

namespace zel::model::interval {

std::string Interval::String() const { return core::Sprintf("(%f, %f)", lower_, upper_); }

}  // namespace zel::model::interval
