/*
 * Loads icon files into a table of path and size, and turns icon handles into the text that
 * drawings record. LoadImageA maps the path, reads the file, has ParseIconFile check it and stores
 * the chosen image's size, but no pixels. IconSource tells stock, resource and file icons apart by
 * the handle's range, and DrawIcon records what it returns. The table and the next handle share
 * one mutex.
 */
#include "platform/desktop/icon.h"

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "platform/win32/file_system.h"
#include "protocol/le.h"

namespace {

// Larger files are not icons a program shows.
constexpr size_t kMaxIconFileSize = 4 * 1024 * 1024;
constexpr int kDefaultIconSize = 32;

struct FileIcon {
    std::string path;
    int width;
    int height;
};

std::mutex g_mutex;
std::map<HICON, FileIcon> g_icons;
HICON g_next = mirel::desktop::kFirstFileIcon;

}  // namespace

namespace mirel::desktop {

bool ParseIconFile(const uint8_t* bytes, size_t size, IconFile* file) {
    if (bytes == nullptr || size < kIconHeaderSize) return false;
    if (le::Get16(bytes) != 0 || le::Get16(bytes + 2) != 1) return false;
    const size_t count = le::Get16(bytes + 4);
    if (count == 0 || count > kMaxIconImages) return false;
    // The whole directory must be present before an entry is read: two images need 6 + 2 * 16 = 38
    // bytes.
    if (size < kIconHeaderSize + count * kIconEntrySize) return false;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = bytes + kIconHeaderSize + i * kIconEntrySize;
        const uint64_t length = le::Get32(e + 8);
        const uint64_t offset = le::Get32(e + 12);
        // Both values are 64-bit, so the sum cannot wrap: offset 0xFFFFFFF0 plus length 40 would
        // be 24 in 32 bits and seem to fit.
        if (length == 0 || offset + length > size) return false;
        file->images[i].width = e[0] == 0 ? 256 : e[0];
        file->images[i].height = e[1] == 0 ? 256 : e[1];
        file->images[i].bits = le::Get16(e + 6);
    }
    // Set once every entry has passed; after a failure, images may already hold some of the new
    // entries while count is unchanged.
    file->count = count;
    return true;
}

BOOL DrawIconCentred(HWND hwnd, HDC dc, HICON icon) {
    RECT client{};
    if (!GetClientRect(hwnd, &client)) return FALSE;
    // The added 1 rounds an odd gap up: a client width of 33 leaves a gap of 1 and gives x = 1,
    // not 0.
    return DrawIcon(dc, (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2,
                    (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2, icon);
}

std::string IconSource(HICON icon) {
    static const char* const kStock[] = {"application", "hand",     "question",
                                         "exclamation", "asterisk", "winlogo"};
    if (icon == 0) return "";
    // Stock ids also lie below kFirstFileIcon, so this test must come before the one that prints a
    // plain number.
    if (icon >= IDI_APPLICATION && icon <= IDI_WINLOGO) return kStock[icon - IDI_APPLICATION];
    if (icon < kFirstFileIcon) return std::to_string(icon);
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_icons.find(icon);
    if (it == g_icons.end()) return "";
    return it->second.path + " " + std::to_string(it->second.width) + "x" +
           std::to_string(it->second.height);
}

}  // namespace mirel::desktop

HICON LoadIconA(HINSTANCE, uintptr_t id) {
    // Ids from kFirstFileIcon up give 0, so a resource id cannot pass for a file icon's handle.
    return id != 0 && id < mirel::desktop::kFirstFileIcon ? static_cast<HICON>(id) : 0;
}

HICON LoadImageA(HINSTANCE, LPCSTR name, UINT type, int cx, int cy, UINT flags) {
    if (type != IMAGE_ICON || (flags & LR_LOADFROMFILE) == 0 || name == nullptr) return 0;
    std::string path;
    if (!mirel::win32::MapPath(name, &path)) return 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::vector<uint8_t> bytes;
    bytes.reserve(4096);
    char chunk[4096];
    // A short last read sets the stream's fail state but still delivers bytes; testing gcount
    // keeps that tail. The next read delivers none and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
        if (bytes.size() > kMaxIconFileSize) return 0;
    }
    mirel::desktop::IconFile file;
    if (!mirel::desktop::ParseIconFile(bytes.data(), bytes.size(), &file)) return 0;
    if (cx == 0) cx = kDefaultIconSize;
    if (cy == 0) cy = kDefaultIconSize;
    // Index 0 stands unless an image matches both dimensions exactly; the first match wins,
    // whatever its colour depth.
    size_t chosen = 0;
    for (size_t i = 0; i < file.count; ++i) {
        if (file.images[i].width == cx && file.images[i].height == cy) {
            chosen = i;
            break;
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    const HICON icon = g_next++;
    g_icons[icon] = FileIcon{name, file.images[chosen].width, file.images[chosen].height};
    return icon;
}

BOOL DestroyIcon(HICON icon) {
    if (icon < mirel::desktop::kFirstFileIcon) return TRUE;
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_icons.erase(icon) != 0 ? TRUE : FALSE;
}

int GetSystemMetrics(int index) {
    return index == SM_CXICON || index == SM_CYICON ? 32 : 0;
}

BOOL DrawIcon(HDC hdc, int x, int y, HICON icon) {
    // IconSource releases the mutex before returning, so RecordDrawing runs without it.
    const std::string source = mirel::desktop::IconSource(icon);
    if (source.empty()) return FALSE;
    return mirel::desktop::RecordDrawing(
               hdc, "icon=" + source + " at " + std::to_string(x) + "," + std::to_string(y))
               ? TRUE
               : FALSE;
}
