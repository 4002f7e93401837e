// CreateFileA: the one entry for opening names. Pipe names (\\.\pipe\...)
// open the client end of a named pipe; device names (\\.\NAME) open a
// driver's device (device_io.h); other names are disk files (file_system.h).
#pragma once

#include "platform/win32/handle_table.h"

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, void* security,
                   DWORD creation_disposition, DWORD flags_and_attributes, HANDLE template_file);
