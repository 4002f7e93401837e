// iBusNPBridge: ties a bus to a connected pipe. Bus messages for the
// bridge's addresses go out as whole frames (header and data); frames that
// come in are posted on the bus.
//
// A frame from the pipe whose Size is below 28, or whose data could never fit
// the IN FIFO, is refused: it is logged and the connection is dropped
// (NPipeAbort), since nothing after it can be trusted. A bus message too
// large for the OUT FIFO is dropped with a log line instead of blocking the
// messages behind it for good.
#pragma once

#include <cstdint>

#include "common/ibus.h"
#include "common/npipe.h"

struct iBusNPBridge;

iBusNPBridge* iBusNPBridgeCreate();
// 1 when started: the bridge keeps bus and pipe, starts its thread and
// registers a bus client for the addresses. 0 when an argument is null or
// zero, the bridge already has a pipe, or the thread or client cannot be
// had. A start begins with no half-received frame.
int iBusNPBridgeStart(iBusNPBridge* bridge, iBus* bus, const uint32_t* addresses, uint32_t count,
                      NPipe* pipe);
// Stops the thread, unregisters the client and forgets the pipe. Messages
// still queued for the pipe stay for the next start.
void iBusNPBridgeStop(iBusNPBridge* bridge);
// Stops the bridge, releases every message still queued and frees it.
void iBusNPBridgeFree(iBusNPBridge* bridge);
// Messages waiting for the pipe.
uint32_t iBusNPBridgeGetQueueCount(iBusNPBridge* bridge);
