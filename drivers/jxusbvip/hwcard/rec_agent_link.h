// The driver-wide link to the recorder agent driver.
//
// The link holds the recorder's RecAgentInterface once a connect at
// PASSIVE_LEVEL has obtained it, and loses it when the recorder unloads (the
// recorder calls RecAgentOnDisconnect) or the driver unloads
// (RecAgentDisconnect). Sends come from any level up to DISPATCH_LEVEL; with
// no recorder they do nothing and return 0, and a send at PASSIVE_LEVEL tries
// to connect first.
//
// A recorder that unloads while a send is inside it is never touched after
// it is gone: each send holds an open reference on the recorder's device for
// its duration, and the kernel does not run a driver's unload while its
// devices are open. A send that finds the recorder unloading returns 0.
#pragma once

#include "platform/kernel/ntdef.h"
#include "protocol/rec_agent.h"

// The recorder's device.
inline constexpr WCHAR kRecAgentDeviceName[] = u"\\Device\\mrlrecagentDevice0";

// TRUE when the link exists after the call. Connects only at PASSIVE_LEVEL.
BOOLEAN RecAgentConnect();
// RecAgentConnect when the current IRQL is PASSIVE_LEVEL; otherwise nothing.
void RecAgentTryConnect();
// Drops the link (driver unload).
void RecAgentDisconnect();
// Deliver one record on channel name (cut to 7 characters): 1 when the
// recorder took it, 0 when there is no recorder or it refused.
int RecAgentSend(const char* name, const void* data, ULONG length);
int RecAgentPost(const char* name, const void* data, ULONG length);
// The trace hook: sends text (without its NUL) as one "TRACE" record.
void RecAgentTraceHook(const char* text);
// Registered with the recorder; called once when it unloads.
void RecAgentOnDisconnect(void* context);
// The interface of the recorder device named device_name, or nullptr (also
// above PASSIVE_LEVEL). The device is not kept referenced.
RecAgentInterface* RecAgentGetInterface(PCUNICODE_STRING device_name);

namespace mirel::hwcard {

// True while the link holds an interface.
bool RecAgentLinked();

}  // namespace mirel::hwcard
