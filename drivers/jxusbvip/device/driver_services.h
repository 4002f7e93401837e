// Small services of the adapter driver shared by the driver object, the
// device and the transport objects: the cached WDM level, loading a driver
// service by name, a narrow copy of a wide text, and the DPC importance.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/timer_dpc.h"

// WDM levels: 6 WDM 6.00 (Vista), 5 1.30 (Server 2003), 4 1.20 (XP), 3 1.10
// (2000), 2 1.05 (98 SE, ME), 1 1.00 (98), 0 none of these.
constexpr ULONG kWdmLevelWin2000 = 3;
constexpr ULONG kWdmLevelXp = 4;

// The highest level the kernel offers, asked once and cached (a 0 is asked
// again next time).
ULONG GetWdmVersionLevel();
// Forgets the cached level (driver entry after an unload, tests).
void ResetWdmVersionLevel();

// ZwLoadDriver of \Registry\Machine\System\CurrentControlSet\Services\<name>;
// a name that does not fit the 512-byte path fails with STATUS_NAME_TOO_LONG.
NTSTATUS LoadDriverService(const char* name);

// A new NUL-terminated narrow text from the pool of the low bytes of the
// first chars characters of text; nullptr for 0 characters or no memory.
// Free with SDFreeMemory.
char* WideToAnsi(PCWSTR text, ULONG chars);

// Stores importance in dpc; returns the one it had.
UCHAR SetDpcImportance(PKDPC dpc, UCHAR importance);
