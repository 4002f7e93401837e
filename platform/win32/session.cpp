/*
 * Answers privilege and session-end requests by appending them to one record shared by the whole
 * process, with a mutex held around each access.
 */
#include "platform/win32/session.h"

#include <mutex>

namespace {

std::mutex g_mutex;
mirel::win32::SessionRecord g_record;

}  // namespace

BOOL EnableTokenPrivilege(const char* name) {
    if (name == nullptr) return FALSE;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record.privileges.emplace_back(name);
    return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record.exit_requests.push_back(flags);
    return TRUE;
}

namespace mirel::win32 {

SessionRecord RecordedSessionRequests() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy is made under the lock, so the caller can read it while other threads add requests.
    return g_record;
}

void ClearSessionRequests() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_record = SessionRecord{};
}

}  // namespace mirel::win32
