/*
 * Implements manual-reset and auto-reset events as Waitable objects in the handle table. The
 * exported functions turn a handle into a shared Event and act on its one flag under mutex_, and
 * Set then notifies waiters, whose successful wait may clear the flag.
 */
#include "platform/win32/event.h"

#include <memory>

namespace mirel::win32 {
namespace {

class Event : public Waitable {
  public:
    Event(bool manual, bool initial) : manual_(manual), signalled_(initial) {}

    // Tests and clears the flag in one step, so it must run under mutex_; otherwise two waiters
    // could both take a single auto-reset signal.
    bool TryAcquireLocked() override {
        if (!signalled_) return false;
        if (!manual_) signalled_ = false;
        return true;
    }

    void Set() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        NotifyLocked();
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = false;
    }

  private:
    const bool manual_;
    bool signalled_;
};

std::shared_ptr<Event> LookupEvent(HANDLE h) {
    auto ev = LookupHandleAs<Event>(h);
    if (!ev) SetLastError(ERROR_INVALID_HANDLE);
    return ev;
}

}  // namespace
}  // namespace mirel::win32

HANDLE CreateEventA(void* /*security*/, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return mirel::win32::InsertHandle(
        std::make_shared<mirel::win32::Event>(manual_reset != FALSE, initial_state != FALSE));
}

BOOL SetEvent(HANDLE event) {
    auto ev = mirel::win32::LookupEvent(event);
    if (!ev) return FALSE;
    ev->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto ev = mirel::win32::LookupEvent(event);
    if (!ev) return FALSE;
    ev->Reset();
    return TRUE;
}
