// sql.h: what other packages include of the generic SQL layer.
#pragma once

#include "sql/convert.h"
#include "sql/db.h"
#include "sql/driver.h"
#include "sql/null.h"
#include "sql/rows.h"
#include "sql/stmt.h"
#include "sql/time.h"
#include "sql/tx.h"
