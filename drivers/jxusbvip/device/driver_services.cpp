/*
 * Answers small kernel requests that do not depend on one another; the only state kept between
 * calls is the cached version level, an atomic in which 0 means not known, so threads asking at
 * the same time just repeat the query.
 */
#include "drivers/jxusbvip/device/driver_services.h"

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/kernel/device.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/wdm_version.h"

namespace {

std::atomic<ULONG> g_WdmLevel{0};

ULONG AskWdmLevel() {
    struct Version {
        UCHAR major, minor;
        ULONG level;
    };
    // Newest first, because a kernel also reports the versions below its own: on one offering 1.20
    // the first two rows fail and the third returns 4.
    static constexpr Version kVersions[] = {
        {6, 0x00, 6}, {1, 0x30, 5}, {1, 0x20, 4}, {1, 0x10, 3}, {1, 0x05, 2}, {1, 0x00, 1},
    };
    for (const Version& v : kVersions)
        if (IoIsWdmVersionAvailable(v.major, v.minor)) return v.level;
    return 0;
}

}  // namespace

ULONG GetWdmVersionLevel() {
    ULONG level = g_WdmLevel.load();
    if (level == 0) {
        level = AskWdmLevel();
        g_WdmLevel.store(level);
    }
    return level;
}

void ResetWdmVersionLevel() {
    g_WdmLevel.store(0);
}

NTSTATUS LoadDriverService(const char* name) {
    static constexpr char16_t kRoot[] =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";
    WCHAR buffer[256];
    UNICODE_STRING path{0, sizeof buffer, buffer};
    RtlAppendUnicodeToString(&path, kRoot);
    for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
        // Two bytes stay free for the terminator: the root takes 104 of the 512, so 203 characters
        // of name fit and the 204th fails.
        if (path.Length + sizeof(WCHAR) >= path.MaximumLength) return STATUS_NAME_TOO_LONG;
        // Through unsigned char, so that 0xE9 becomes 0x00E9 and not a sign-extended 0xFFE9.
        buffer[path.Length / sizeof(WCHAR)] = static_cast<unsigned char>(*p);
        path.Length += sizeof(WCHAR);
    }
    buffer[path.Length / sizeof(WCHAR)] = 0;
    return ZwLoadDriver(&path);
}

char* WideToAnsi(PCWSTR text, ULONG chars) {
    if (text == nullptr || chars == 0) return nullptr;
    auto* out = static_cast<char*>(SDAllocMemory(chars + 1));
    if (out == nullptr) return nullptr;
    for (ULONG i = 0; i < chars; ++i) out[i] = static_cast<char>(text[i] & 0xFF);
    out[chars] = '\0';
    return out;
}

UCHAR SetDpcImportance(PKDPC dpc, UCHAR importance) {
    const UCHAR previous = dpc->Importance;
    dpc->Importance = importance;
    return previous;
}
