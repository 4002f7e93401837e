// Cabinet files through the cabinet interface, as CabExtractFile reads them,
// with memory callbacks: the input is the cabinet; every entry is "written"
// to a counter. Properties: a cabinet that FDIIsCabinet refuses is refused
// by FDICopy too; each entry that is closed got exactly its stated size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "platform/win32/fdi.h"

namespace {

// The callbacks get no context pointer, so the input, the read position and the state of both
// handles live in these globals. One position is enough because Open refuses a second cabinet
// handle while the first is open.
const uint8_t* g_data = nullptr;
size_t g_size = 0;
size_t g_pos = 0;
bool g_open = false;
long g_written = 0;
bool g_target_open = false;

constexpr INT_PTR kCabinet = 1;
constexpr INT_PTR kTarget = 2;

void* Alloc(ULONG cb) {
    return std::malloc(cb);
}
void Free(void* p) {
    std::free(p);
}
INT_PTR Open(char* name, int, int) {
    if (std::strcmp(name, "in.cab") != 0 || g_open) return -1;
    g_open = true;
    g_pos = 0;
    return kCabinet;
}
// Short at the end of the input: with 100 bytes and the position at 90, a request for 36 copies
// 10, and the next one returns 0.
UINT Read(INT_PTR hf, void* p, UINT cb) {
    if (hf != kCabinet) return static_cast<UINT>(-1);
    const size_t n = std::min<size_t>(cb, g_size - g_pos);
    std::memcpy(p, g_data + g_pos, n);
    g_pos += n;
    return static_cast<UINT>(n);
}
UINT Write(INT_PTR hf, void*, UINT cb) {
    MIREL_FUZZ_CHECK(hf == kTarget && g_target_open);
    g_written += cb;
    return cb;
}
int Close(INT_PTR hf) {
    if (hf == kCabinet) {
        MIREL_FUZZ_CHECK(g_open);
        g_open = false;
    } else {
        MIREL_FUZZ_CHECK(hf == kTarget && g_target_open);
        g_target_open = false;
    }
    return 0;
}
// The end itself is a valid position, so SEEK_END with 0 gives the input's size. A refused seek
// leaves the position where it was.
long Seek(INT_PTR hf, long dist, int type) {
    if (hf != kCabinet) return -1;
    long base = type == SEEK_SET ? 0 : type == SEEK_CUR ? static_cast<long>(g_pos) : g_size;
    if (base + dist < 0 || static_cast<size_t>(base + dist) > g_size) return -1;
    g_pos = static_cast<size_t>(base + dist);
    return static_cast<long>(g_pos);
}

INT_PTR Notify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
    switch (type) {
        case fdintCOPY_FILE:
            MIREL_FUZZ_CHECK(n->psz1 != nullptr && std::strlen(n->psz1) < 256);
            MIREL_FUZZ_CHECK(!g_target_open);
            // Entries with a name starting "s" are skipped.
            if (n->psz1[0] == 's') return 0;
            g_target_open = true;
            g_written = 0;
            return kTarget;
        // FDI leaves closing the target to this notification, so the handle is given up here.
        case fdintCLOSE_FILE_INFO:
            MIREL_FUZZ_CHECK(n->hf == kTarget);
            Close(n->hf);
            return TRUE;
        default:
            return 0;
    }
}

// Set for skipped entries too; these get no close notification, so the comparison sees only the
// size of the entry just written.
long g_expected = 0;

INT_PTR NotifyChecked(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
    if (type == fdintCOPY_FILE) g_expected = n->cb;
    // Compared before Notify closes the target, while the counter still belongs to this entry.
    if (type == fdintCLOSE_FILE_INFO) MIREL_FUZZ_CHECK(g_written == g_expected);
    return Notify(type, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_data = data;
    g_size = size;
    g_open = false;
    g_target_open = false;
    ERF erf{};
    HFDI hfdi = FDICreate(Alloc, Free, Open, Read, Write, Close, Seek, cpu80386, &erf);
    MIREL_FUZZ_CHECK(hfdi != nullptr);
    char name[] = "in.cab";
    char path[] = "";
    const INT_PTR hf = Open(name, 0, 0);
    FDICABINETINFO info{};
    const BOOL is = FDIIsCabinet(hfdi, hf, &info);
    // Must come before FDICopy, which opens the cabinet itself through Open and would be refused
    // while this handle is held.
    Close(hf);
    const BOOL copied = FDICopy(hfdi, name, path, 0, NotifyChecked, nullptr, nullptr);
    if (!is) MIREL_FUZZ_CHECK(!copied);
    MIREL_FUZZ_CHECK(copied || erf.fError);
    // Holds after a failed copy as well: an entry broken off midway must still have had its target
    // closed.
    MIREL_FUZZ_CHECK(!g_open && !g_target_open);
    FDIDestroy(hfdi);
    return 0;
}
