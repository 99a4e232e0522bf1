// detector.cc: the Detector interface has no behaviour of its own; this unit
// gives the package its library.
#include "zel/detector/detector.h"
