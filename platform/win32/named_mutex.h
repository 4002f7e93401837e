// Named mutexes between the processes of one user.
//
// A named mutex is a lock file in the desktop directory (see pipe_path.h):
// every open handle holds a shared lock on it, so the mutex exists exactly
// as long as some process keeps a handle, and it dies with its last process
// however that process ends. CreateMutexA reports ERROR_ALREADY_EXISTS when
// another handle was open. Names are case-sensitive, as on the target.
// Ownership is kept per handle only: the programs use a named mutex to mark
// one running instance, never to wait for one another.
#pragma once

#include "platform/win32/handle_table.h"

// A named or unnamed mutex. For a name that exists, the handle opens the
// same mutex and GetLastError() gives ERROR_ALREADY_EXISTS (else 0); null
// with the error when the desktop directory is unusable or the name is
// longer than MAX_MUTEX_NAME.
HANDLE CreateMutexA(void* security, BOOL initial_owner, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the handle does not own the mutex.
BOOL ReleaseMutex(HANDLE mutex);

constexpr DWORD MAX_MUTEX_NAME = 200;
constexpr DWORD ERROR_NOT_OWNER = 288;

namespace mirel::win32 {

// Not a Win32 call: whether some process holds the named mutex, asked
// without creating it or keeping a handle, so that a program creating it at
// the same moment still finds itself its first holder (CreateMutexA and
// CloseHandle to ask would make it ERROR_ALREADY_EXISTS for that program).
// False also when it cannot be told (a bad name, an unusable desktop
// directory, no descriptor left).
bool NamedMutexHeld(const char* name);

}  // namespace mirel::win32
