/*
 * Maps handle values to shared objects in one process-wide table guarded by a mutex. InsertHandle
 * adds an entry, LookupHandle hands out a further reference to its object, and CloseHandle removes
 * the entry under the lock but runs OnClose only after releasing it.
 */
#include "platform/win32/handle_table.h"

#include <mutex>
#include <unordered_map>

namespace mirel::win32 {
namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
    // Handles are multiples of 4, as on the target; 0 and -1 are never given.
    uintptr_t next = 0x100;
};

Table& TheTable() {
    static Table* table = new Table;  // lives to the end of the process
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<HandleObject> obj) {
    if (!obj) return nullptr;
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t value = t.next;
    // The counter only grows, so the values run 0x100, 0x104, 0x108 and a closed one does not come
    // back.
    t.next += 4;
    t.objects.emplace(value, std::move(obj));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> LookupHandle(HANDLE h) {
    Table& t = TheTable();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) return nullptr;
    return it->second;
}

}  // namespace mirel::win32

BOOL CloseHandle(HANDLE h) {
    using namespace mirel::win32;
    std::shared_ptr<HandleObject> obj;
    {
        Table& t = TheTable();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        obj = std::move(it->second);
        t.objects.erase(it);
    }
    // Runs outside the lock, because the mutex is not recursive and an OnClose that used the table
    // would otherwise block on it.
    obj->OnClose();
    return TRUE;
}
