// prefix.cc: the agent's SQL comment prefix.
#include "agents/ri-rizar-oreruru/statements/prefix.h"

#include "core/digest/settings.h"

namespace agents::ri_rizar_oreruru::statements {

std::string QueryPrefix() {
  std::string p = "/*qvopts";
  p += core::digest::TagDelimiters().NameValue();
  p += "sampleexplain*/ ";
  return p;
}

}  // namespace agents::ri_rizar_oreruru::statements
