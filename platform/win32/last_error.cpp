/*
 * Keeps the last error per thread, so threads never overwrite each other's codes.
 */
#include "platform/winbase/windows_types.h"

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() {
    return t_last_error;
}
void SetLastError(DWORD error) {
    t_last_error = error;
}
