// statements.h: what other packages include of the statement catalogue.
#pragma once

#include "agents/ri-rizar-oreruru/statements/prefix.h"
#include "agents/ri-rizar-oreruru/statements/selector.h"
#include "agents/ri-rizar-oreruru/statements/server.h"
#include "agents/ri-rizar-oreruru/statements/stat_stmts.h"
#include "agents/ri-rizar-oreruru/statements/types.h"
