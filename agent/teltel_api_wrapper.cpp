/*
 * Finds TelTel's library in one of three folders, calls its entry points by name and carries its
 * callbacks back to the agent. Each outgoing call takes an address from GetFunc, casts it to that
 * entry point's signature and passes on the library's own result. In the other direction the
 * library calls static functions, which find the object through one process-wide pointer, and the
 * object forwards to its receiver. SetHWND belongs before Connect, which hands the stored window
 * to the library.
 */
#include "agent/teltel_api_wrapper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "platform/win32/file_system.h"

namespace {

// The entry points as the library exports them (C linkage).
using RegisterFn = int (*)(HWND);
using CallbackFn = void (*)(int);
using RegisterCallbacksFn = int (*)(CallbackFn, CallbackFn);
using WndProcFn = int (*)(UINT, WPARAM, LPARAM);
using AudioDevicesFn = int (*)(const char*, const char*, const char*);
using VoidFn = int (*)();

// The callbacks carry only an int and no context, so the wrapper they belong to is kept here. The
// latest one constructed takes the place; while it is null, callbacks are dropped.
std::atomic<CTelTelApiWrapper*> g_wrapper{nullptr};

// Nothing checks Fn against the export: a signature that differs from the library's is undefined
// behaviour at the call.
template <typename Fn>
Fn As(FARPROC proc) {
    // Through the generic function type, as the loader's addresses are meant.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// Serves the file and its folder alike; what is the noun put into the reason, which is written
// only on refusal.
bool TrustedEntry(const struct stat& st, const char* what, std::string* reason) {
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        *reason = std::string("the ") + what + " is owned by another user";
        return false;
    }
    // Mode 0775 leaves 0020 under this mask and is refused; 0755 leaves 0 and passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *reason = std::string("the ") + what + " is writable by others";
        return false;
    }
    return true;
}

}  // namespace

bool IsTrustedLibraryFile(const std::string& path, std::string* reason) {
    if (path.empty() || path[0] != '/') {
        *reason = "not an absolute path";
        return false;
    }
    char real[PATH_MAX];
    // Resolves symbolic links first, so the checks below look at the real file and the folder that
    // holds it, not at a link and the link's folder.
    if (realpath(path.c_str(), real) == nullptr) {
        *reason = "no such file";
        return false;
    }
    struct stat st {};
    if (stat(real, &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "not a regular file";
        return false;
    }
    if (!TrustedEntry(st, "file", reason)) return false;
    std::string folder(real);
    // For "/a/b.so" the last slash is at 2, leaving "/a". For "/b.so" it is at 0, and erasing from
    // 1 keeps "/" instead of an empty path.
    folder.erase(folder.find_last_of('/') == 0 ? 1 : folder.find_last_of('/'));
    struct stat fst {};
    if (stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
        *reason = "its folder is missing";
        return false;
    }
    return TrustedEntry(fst, "folder", reason);
}

CTelTelApiWrapper::CTelTelApiWrapper() {
    g_wrapper = this;
    LoadLibrary();
}

CTelTelApiWrapper::~CTelTelApiWrapper() {
    CTelTelApiWrapper* self = this;
    // Clears the pointer only if it still names this object. When a replacement is constructed
    // before the old wrapper is destroyed, the replacement keeps receiving the callbacks.
    g_wrapper.compare_exchange_strong(self, nullptr);
    LogMessage("CTelTelApiWrapper::~CTelTelApiWrapper() - Calling FreeLibrary(%X)",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hDll)));
    if (m_hDll != nullptr) FreeLibrary(m_hDll);
    m_hDll = nullptr;
    std::lock_guard<std::mutex> lock(m_CacheMutex);
    // The cached addresses point into the library just released, so none may be used from here on.
    m_Cache.clear();
}

bool CTelTelApiWrapper::TryLoad(const std::string& path) {
    if (path.size() > MAX_PATH) return false;
    std::string file;
    struct stat st {};
    // The checks need the mapped Linux path, while the loader below takes the Windows one. A file
    // that isn't there skips both and is logged with a null handle; a refused file returns early
    // with its reason.
    if (mirel::win32::MapLibraryPath(path.c_str(), &file) && stat(file.c_str(), &st) == 0) {
        std::string reason;
        if (!IsTrustedLibraryFile(file, &reason)) {
            LogMessage("CTelTelApiWrapper::LoadLibrary() - TelTelAPI at %s refused: %s",
                       path.c_str(), reason.c_str());
            return false;
        }
        m_hDll = LoadLibraryA(path.c_str());
    }
    LogMessage("CTelTelApiWrapper::LoadLibrary() - Loading TelTelAPI from %s m_hDll = %X",
               path.c_str(), static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hDll)));
    return m_hDll != nullptr;
}

int CTelTelApiWrapper::LoadLibrary() {
    if (m_hDll != nullptr) return 0;
    // One byte longer than the size passed and zeroed, so the text stays terminated even if all
    // MAX_PATH bytes are filled.
    char module[MAX_PATH + 1] = {};
    if (GetModuleFileNameA(nullptr, module, MAX_PATH) != 0) {
        // The folder: the path up to its last separator (backslash, or a
        // Linux path's slash).
        std::string folder(module);
        const size_t cut = folder.find_last_of("\\/");
        // "C:\Agent\agent.exe" is cut at 8 to "C:\Agent". Without a separator this folder is
        // skipped, so no relative path is tried.
        if (cut != std::string::npos) {
            folder.erase(cut);
            if (TryLoad(folder + "\\TelTelAPI.DLL")) return 0;
        }
    }
    char windows[MAX_PATH + 1] = {};
    if (GetWindowsDirectoryA(windows, MAX_PATH) != 0) {
        if (TryLoad(std::string(windows) + "\\SYSTEM32\\TelTelAPI.DLL")) return 0;
        if (TryLoad(std::string(windows) + "\\TelTelAPI.DLL")) return 0;
    }
    return -1;
}

void CTelTelApiWrapper::SetHWND(HWND hwnd) {
    m_hWnd = hwnd;
    LogMessage("CTelTelApiWrapper::SetHWND - HWND = %X", hwnd);
}

// The lock covers lookup and insertion but is released before the caller uses the address, so an
// entry point that calls back into the agent can reach GetFunc again without deadlock. A missing
// name is logged at each attempt.
FARPROC CTelTelApiWrapper::GetFunc(const char* name) {
    if (m_hDll == nullptr || name == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(m_CacheMutex);
    FARPROC& entry = m_Cache[name];
    if (entry == nullptr) {
        LogMessage("CTelTelApiWrapper::GetFunc - Creating new function %s", name);
        entry = GetProcAddress(m_hDll, name);
    }
    return entry;
}

int CTelTelApiWrapper::CallVoid(const char* name) {
    FARPROC f = GetFunc(name);
    return f != nullptr ? As<VoidFn>(f)() : -1;
}

// The result is TelTel_Register's alone. Without that entry point no callbacks are registered; a
// missing callback registration is skipped and leaves the result unchanged.
int CTelTelApiWrapper::Connect() {
    LogMessage("CTelTelApiWrapper::Connect");
    FARPROC reg = GetFunc("TelTel_Register");
    if (reg == nullptr) return -1;
    const int result = As<RegisterFn>(reg)(m_hWnd);
    LogMessage("CTelTelApiWrapper::RegisterInCallCB");
    if (FARPROC f = GetFunc("TelTel_RegisterInCallCBV2"))
        As<RegisterCallbacksFn>(f)(&NotifyCallBackStartCall, &NotifyCallBackEndCall);
    LogMessage("CTelTelApiWrapper::RegisterIncomingCallCB");
    // This pair reports ringing: its start and end arrive as NotifyRingStart and NotifyRingStop.
    // The name is matched literally, so its spelling has to stay as exported.
    if (FARPROC f = GetFunc("TelTel_RegisterIncmingCallCBV2"))
        As<RegisterCallbacksFn>(f)(&NotifyInCallBackStartCall, &NotifyInCallBackEndCall);
    return result;
}

int CTelTelApiWrapper::Disconnect() {
    LogMessage("CTelTelApiWrapper::Disconnect");
    FARPROC f = GetFunc("TelTel_Unregister");
    return f != nullptr ? As<RegisterFn>(f)(m_hWnd) : -1;
}

int CTelTelApiWrapper::WndProc(UINT message, WPARAM wparam, LPARAM lparam) {
    FARPROC f = GetFunc("TelTel_WndProc");
    return f != nullptr ? As<WndProcFn>(f)(message, wparam, lparam) : -1;
}

bool CTelTelApiWrapper::IsTelTelReady() {
    // Masking ignores the upper bytes: 0x101 gives 1 and is ready, 0x100 gives 0 and is not.
    FARPROC f = GetFunc("TelTel_IsTelTelReady");
    // A BOOL of which only the byte value 1 means ready.
    return f != nullptr && (As<VoidFn>(f)() & 0xFF) == 1;
}

int CTelTelApiWrapper::RegAudioDevices(const char* name) {
    LogMessage("CTelTelApiWrapper::RegAudioDevices %s", name != nullptr ? name : "");
    FARPROC f = GetFunc("TelTel_RegisterAudioDevices2");
    return f != nullptr ? As<AudioDevicesFn>(f)(name, name, name) : -1;
}

int CTelTelApiWrapper::UnRegAudioDevices() {
    LogMessage("CTelTelApiWrapper::UnRegAudioDevices");
    return CallVoid("TelTel_UnregisterAudioDevices");
}

int CTelTelApiWrapper::Answer() {
    LogMessage("CTelTelApiWrapper::Answer");
    return CallVoid("TelTel_AnswerOrCall");
}

// One entry point both answers and dials, so the log shows a Call line followed by an Answer line.
int CTelTelApiWrapper::Call() {
    LogMessage("CTelTelApiWrapper::Call");
    return Answer();
}

int CTelTelApiWrapper::Hangup() {
    LogMessage("CTelTelApiWrapper::Hangup");
    return CallVoid("TelTel_HangupOrReject");
}

int CTelTelApiWrapper::BringToTop() {
    LogMessage("CTelTelApiWrapper::BringToTop");
    return CallVoid("TelTel_BringToTop");
}

int CTelTelApiWrapper::Mute() {
    LogMessage("CTelTelApiWrapper::Mute");
    return CallVoid("TelTel_Mute");
}

int CTelTelApiWrapper::UnMute() {
    LogMessage("CTelTelApiWrapper::UnMute");
    return CallVoid("TelTel_Unmute");
}

void CTelTelApiWrapper::NotifyRingStart(int value) {
    // Loading once lets the test and the call use the same pointer even if another thread changes
    // the receiver between them. The receiver is not owned and must outlive any notification in
    // progress.
    if (ITelTelEvents* r = m_pReceiver.load()) r->NotifyRingStart(value);
}
void CTelTelApiWrapper::NotifyRingStop(int value) {
    if (ITelTelEvents* r = m_pReceiver.load()) r->NotifyRingStop(value);
}
void CTelTelApiWrapper::NotifyCallStart(int value) {
    if (ITelTelEvents* r = m_pReceiver.load()) r->NotifyCallStart(value);
}
void CTelTelApiWrapper::NotifyCallEnd(int value) {
    if (ITelTelEvents* r = m_pReceiver.load()) r->NotifyCallEnd(value);
}

void CTelTelApiWrapper::NotifyCallBackStartCall(int value) {
    LogMessage("CTelTelApiWrapper::NotifyCallBackStartCall");
    if (CTelTelApiWrapper* w = g_wrapper.load()) w->NotifyCallStart(value);
}
void CTelTelApiWrapper::NotifyCallBackEndCall(int value) {
    LogMessage("CTelTelApiWrapper::NotifyCallBackEndCall");
    if (CTelTelApiWrapper* w = g_wrapper.load()) w->NotifyCallEnd(value);
}
void CTelTelApiWrapper::NotifyInCallBackStartCall(int value) {
    LogMessage("CTelTelApiWrapper::NotifyInCallBackStartCall");
    if (CTelTelApiWrapper* w = g_wrapper.load()) w->NotifyRingStart(value);
}
void CTelTelApiWrapper::NotifyInCallBackEndCall(int value) {
    LogMessage("CTelTelApiWrapper::NotifyInCallBackEndCall");
    if (CTelTelApiWrapper* w = g_wrapper.load()) w->NotifyRingStop(value);
}
