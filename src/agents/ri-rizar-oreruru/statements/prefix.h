// prefix.h: the comment the agent puts in front of the SQL it sends to the
// monitored server, so that its own statements can be told apart (and are
// skipped by its own sampling) in the server's statistics.
#pragma once

#include <string>

namespace agents::ri_rizar_oreruru::statements {

// "/*qvopts" + the tag name/value delimiter + "sampleexplain*/ "; the
// delimiter is the process-wide digest setting, fixed at start-up.
std::string QueryPrefix();

}  // namespace agents::ri_rizar_oreruru::statements
