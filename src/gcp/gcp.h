// gcp.h: what other packages may include of the Google Cloud client.
#pragma once

#include "gcp/credentials.h"  // Credentials, FindDefaultCredentials, token sources
#include "gcp/monitoring.h"   // MetricClient, Iterator, requests
#include "gcp/protojson.h"    // MetricDescriptor, TimeSeries, Point, TypedValue
#include "gcp/settings.h"     // Settings (environment), endpoints
#include "gcp/status.h"       // Code, CodeOf, ErrDone, ApiError
