/*
 * Sorts a name by its form and hands it to the opener for that kind: pipes are tested first, then
 * devices, and what is left goes to the disk. The opener's handle goes back to the caller
 * unchanged.
 */
#include "platform/win32/create_file.h"

#include "platform/win32/device_io.h"
#include "platform/win32/file_system.h"
#include "platform/win32/named_pipe.h"
#include "platform/win32/pipe_path.h"

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD /*share_mode*/, void* /*security*/,
                   DWORD creation_disposition, DWORD flags_and_attributes,
                   HANDLE /*template_file*/) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    if (mirel::win32::IsPipeName(name)) {
        if (creation_disposition != OPEN_EXISTING) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return OpenPipeClient(name, access, flags_and_attributes);
    }
    if (mirel::win32::IsDeviceName(name)) {
        if (creation_disposition != OPEN_EXISTING) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return mirel::win32::OpenDevice(name);
    }
    // A name that starts like a device but has a further slash or backslash is no device name, so
    // it ends up here too.
    return mirel::win32::OpenDiskFile(name, access, creation_disposition, flags_and_attributes);
}
