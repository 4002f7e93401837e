/*
 * Keeps the tray icons in one process-wide list, guarded by a mutex together with the flag that
 * says whether the shell is up. Each notify call is encoded to its byte record and decoded again
 * before the list is touched, so only what the record can carry has an effect. Readers work on a
 * copy of the list. Taking the shell down or up empties the list, after which programs must add
 * their icons again.
 */
#include "platform/desktop/shell_tray.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/desktop/window.h"

namespace mirel::desktop {
namespace {

std::mutex g_mutex;
std::vector<TrayIcon> g_icons;
bool g_running = true;

void PutU32(uint8_t* at, uint32_t v) {
    // Lowest byte first, whatever the host's order: 0x00010002 is stored as 02 00 01 00.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

void EncodeNotifyIconData(const NOTIFYICONDATAA& data, uint8_t out[kNotifyIconDataSize]) {
    PutU32(out, data.cbSize);
    PutU32(out + 4, data.hWnd);
    PutU32(out + 8, data.uID);
    PutU32(out + 12, data.uFlags);
    PutU32(out + 16, data.uCallbackMessage);
    PutU32(out + 20, data.hIcon);
    // Clearing the whole field first keeps bytes after the caller's terminator out of the record.
    // At most 63 are then copied, so the last byte stays zero even if szTip has no terminator.
    std::memset(out + 24, 0, 64);
    const size_t n = strnlen(data.szTip, 63);
    std::memcpy(out + 24, data.szTip, n);
}

bool DecodeNotifyIconData(const uint8_t* in, size_t size, NOTIFYICONDATAA* data) {
    if (in == nullptr || size != kNotifyIconDataSize) return false;
    data->cbSize = GetU32(in);
    data->hWnd = GetU32(in + 4);
    data->uID = GetU32(in + 8);
    data->uFlags = GetU32(in + 12);
    data->uCallbackMessage = GetU32(in + 16);
    data->hIcon = GetU32(in + 20);
    std::memcpy(data->szTip, in + 24, 63);
    data->szTip[63] = '\0';
    return true;
}

std::vector<TrayIcon> TrayIcons() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_icons;
}

std::string RenderTray() {
    std::string out;
    for (const TrayIcon& icon : TrayIcons()) {
        char line[160];
        std::snprintf(line, sizeof line, "icon %u window=0x%08x callback=0x%04x image=%u tip=\"",
                      icon.id, icon.hwnd, icon.callback, icon.icon);
        out += line + icon.tip + "\"\n";
    }
    return out.empty() ? "no icons\n" : out;
}

void SetShellRunning(bool running) {
    {
        // The lock ends with this block, before the broadcast, so g_mutex is not held across
        // window calls.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_running = running;
        g_icons.clear();
    }
    if (running) {
        const UINT created = RegisterWindowMessageA("TaskbarCreated");
        PostMessageA(HWND_BROADCAST, created, 0, 0);
    }
}

}  // namespace mirel::desktop

BOOL Shell_NotifyIconA(DWORD message, const NOTIFYICONDATAA* data) {
    using mirel::desktop::TrayIcon;
    if (data == nullptr || data->cbSize != kNotifyIconDataSize) return FALSE;
    // What reaches the shell is the 88-byte record.
    uint8_t wire[kNotifyIconDataSize];
    mirel::desktop::EncodeNotifyIconData(*data, wire);
    NOTIFYICONDATAA d{};
    if (!mirel::desktop::DecodeNotifyIconData(wire, sizeof wire, &d)) return FALSE;
    std::lock_guard<std::mutex> lock(mirel::desktop::g_mutex);
    if (!mirel::desktop::g_running) return FALSE;
    auto& icons = mirel::desktop::g_icons;
    auto it = icons.begin();
    while (it != icons.end() && !(it->hwnd == d.hWnd && it->id == d.uID)) ++it;
    switch (message) {
        case NIM_ADD:
        case NIM_MODIFY: {
            // An add needs the icon absent and a modify needs it present; this one comparison
            // refuses both opposite cases.
            if ((message == NIM_ADD) != (it == icons.end())) return FALSE;
            if (it == icons.end()) {
                icons.push_back(TrayIcon{d.hWnd, d.uID, 0, 0, ""});
                // push_back may move the elements, so the iterator is taken afresh.
                it = icons.end() - 1;
            }
            // Fields without their flag keep their value, which for a new icon is zero or empty.
            if (d.uFlags & NIF_MESSAGE) it->callback = d.uCallbackMessage;
            if (d.uFlags & NIF_ICON) it->icon = d.hIcon;
            if (d.uFlags & NIF_TIP) it->tip = d.szTip;
            return TRUE;
        }
        case NIM_DELETE:
            if (it == icons.end()) return FALSE;
            icons.erase(it);
            return TRUE;
        default:
            return FALSE;
    }
}
