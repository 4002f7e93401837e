/*
 * Turns a service name into its registry path, hands that to the kernel layer's load and unload
 * calls, and translates the NTSTATUS into the Win32 error a service caller expects. A name that
 * ServicePath refuses is answered like a service that does not exist, without a call to the kernel
 * layer.
 */
#include "host/kernel_service_backend.h"

#include <cstring>
#include <string>

#include "platform/kernel/device.h"
#include "platform/win32/device_io.h"

namespace mirel::host {

namespace {

// The registry path of a service name; false for a name that is no plain
// service name.
bool ServicePath(const char* name, std::u16string* path) {
    // A slash or backslash would add a level to the registry path. On refusal path is left
    // untouched.
    if (name == nullptr || name[0] == '\0' || std::strlen(name) > 127 ||
        std::strpbrk(name, "\\/") != nullptr) {
        return false;
    }
    *path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    // The cast keeps a byte above 0x7F from being sign-extended: 0xE9 becomes U+00E9, not U+FFE9.
    for (const char* p = name; *p != '\0'; ++p) path->push_back(static_cast<unsigned char>(*p));
    return true;
}

// Runs fn(UNICODE_STRING*) on a counted string of path.
template <typename Fn>
NTSTATUS WithServiceName(std::u16string& path, Fn fn) {
    UNICODE_STRING text;
    text.Buffer = path.data();
    // Length counts bytes, without a terminator. The longest path is 52 + 127 characters, 358
    // bytes, well within a USHORT. The buffer is path's own, so text is valid only while fn runs.
    text.Length = static_cast<USHORT>(path.size() * sizeof(char16_t));
    text.MaximumLength = text.Length;
    return fn(&text);
}

}  // namespace

DWORD KernelServiceBackend::Start(const char* name) {
    std::u16string path;
    if (!ServicePath(name, &path)) return ERROR_FILE_NOT_FOUND;
    const NTSTATUS status =
        WithServiceName(path, [](PUNICODE_STRING s) { return ZwLoadDriver(s); });
    if (NT_SUCCESS(status)) return 0;
    if (status == STATUS_IMAGE_ALREADY_LOADED) return ERROR_SERVICE_ALREADY_RUNNING;
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) return ERROR_FILE_NOT_FOUND;
    return ERROR_GEN_FAILURE;
}

DWORD KernelServiceBackend::Stop(const char* name) {
    std::u16string path;
    if (!ServicePath(name, &path)) return ERROR_SERVICE_NOT_ACTIVE;
    const NTSTATUS status =
        WithServiceName(path, [](PUNICODE_STRING s) { return ZwUnloadDriver(s); });
    if (NT_SUCCESS(status)) return 0;
    if (status == STATUS_INVALID_DEVICE_REQUEST) return ERROR_INVALID_SERVICE_CONTROL;
    // Any other failure to unload is reported as a service that is not running.
    return ERROR_SERVICE_NOT_ACTIVE;
}

DWORD KernelServiceBackend::Query(const char* name, DWORD* state) {
    std::u16string path;
    *state = SERVICE_STOPPED;
    // A refused name is no error here: the state stays SERVICE_STOPPED and the call succeeds.
    if (!ServicePath(name, &path)) return 0;
    if (mirel::kernel::DriverServiceLoaded(path.c_str(), nullptr)) *state = SERVICE_RUNNING;
    return 0;
}

}  // namespace mirel::host
