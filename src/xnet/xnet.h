// xnet.h: what other packages may include of the network layer.
#pragma once

#include "xnet/addr.h"       // GetIP, GetIPStr, GetIPandPortStr, GetBindStr, ...
#include "xnet/dial.h"       // Dial, ToConn, OpenConnections
#include "xnet/http.h"       // Request, Response, Header
#include "xnet/netsetup.h"   // NetSetup
#include "xnet/transport.h"  // Transport, Client, DefaultTransport, DefaultClient
