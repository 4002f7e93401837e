// A notification event of the kernel layer that the service hands to the
// driver by handle (as a program hands its event to a driver), and waits on.
// Kept apart so that the service's own files need no kernel header.
#pragma once

#include <cstdint>

namespace mirel::host {

class KernelEvent {
  public:
    KernelEvent() = default;
    ~KernelEvent();
    KernelEvent(const KernelEvent&) = delete;
    KernelEvent& operator=(const KernelEvent&) = delete;

    bool Create();
    // The handle's value, as it goes into a request's 4 data bytes.
    uint32_t HandleValue() const;
    // True when the event is set within timeout_ms; it stays set.
    bool Wait(uint32_t timeout_ms);
    // True when the event and gate are both set within timeout_ms; both stay
    // set. While the gate is clear, setting the event wakes nobody.
    bool WaitWithGate(KernelEvent& gate, uint32_t timeout_ms);
    void Set();
    void Clear();

  private:
    void* handle_ = nullptr;
    void* object_ = nullptr;
};

}  // namespace mirel::host
