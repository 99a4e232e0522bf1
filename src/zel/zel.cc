// zel.cc: the Fault record has no behaviour; this unit gives the package its
// library.
#include "zel/zel.h"
