// Win32 events: manual-reset and auto-reset, unnamed.
#pragma once

#include "platform/win32/waitable.h"

// Creates an unnamed event. Named events are not offered (NULL with
// ERROR_NOT_SUPPORTED); the security attributes are ignored.
HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
