// model.cc: the Model interface has no behaviour of its own; this unit gives
// the package its library.
#include "zel/model/model.h"
