// The programs' access to the recorder agent device: finding it (or having
// its driver started) by the Windows version class, one opened device shared
// by a use count, the log text the log's recorder sink sends, and the client
// requests (open with a filter, read, close).
//
// The device is "mrlrecagentDevice0" on the NT family and ME; on Windows 95
// and 98 it would be "RecAgent.VXD", which this system does not have, as it
// has no \\.\ZODADUZE.sys loader: opening those fails, as on a machine
// without them. A missing driver is installed as the automatic-start service
// "MrlRecAgent" through the service control manager, which starts only
// drivers built into vadov.
//
// No lock: each program uses the device from one thread at a time.
#pragma once

#include "platform/winbase/windows_types.h"
#include "protocol/rec_agent.h"

class CIoctlDevice;

// The program's one recorder agent device (constructed with an empty name).
CIoctlDevice& RecAgentDevice();
// Looks for the device and, when missing and allowed, installs and starts
// the driver's service; true when the device is present afterwards.
BOOL RecAgentOpenDevice();
// Opens (or re-finds) the device and counts one user; true when present.
// While there are users the device's handle is kept: the driver binds each
// client to the handle that opened it.
BOOL RecAgentOpen();
// One user less; the last one closes the device. Returns 1.
BOOL RecAgentClose();
void RecAgentSetInstallAllowed(BOOL allowed);
// Sends text (with its NUL) as the log's line (command 0xF007); true when
// the driver took it.
BOOL RecAgentLog(const char* text);
// A client with filter (null: every name); *client receives its index, or
// -1 on failure.
BOOL RecAgentOpenClient(int* client, const RecAgentFilter* filter);
// The same request with client placed in the block's last four bytes.
BOOL RecAgentOpenClientIndex(int client, const RecAgentFilter* filter);
// Reads records into buffer; *length (in: room) becomes the bytes read, 0
// on failure.
BOOL RecAgentRead(int client, void* buffer, DWORD* length);
BOOL RecAgentCloseClient(int client);

// Asks the loader driver \\.\ZODADUZE.sys to load name (ME); 0 when it is
// not there.
BOOL WdmHelperLoadDriver(const char* name);
// Copies <Windows>\system32\<name>.sys to <Windows>\system32\drivers\.
BOOL RecAgentCopySys(const char* name);
