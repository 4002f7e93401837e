// One client of the driver's application queue, as the service keeps it for
// a pipe: its own handle on \\.\JXUSB0 (the driver binds the client index to
// that handle), a kernel event registered with the index
// (VOIPIO_REGISTER_CLIENT, the event's handle in the 4 data bytes), device
// requests with Param1 = the index, and the queue read until it is empty
// (VOIPIO_GET_MESSAGES). Requests may come from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "host/kernel_event.h"
#include "platform/win32/handle_table.h"
#include "protocol/imm.h"

namespace mirel::host {

class AdapterClient {
  public:
    // log_prefix starts the client's log lines ("VADOV: IOMAN: 0").
    AdapterClient(uint32_t index, std::string log_prefix);
    ~AdapterClient();
    AdapterClient(const AdapterClient&) = delete;
    AdapterClient& operator=(const AdapterClient&) = delete;

    // Opens the adapter and registers the index; false while the adapter is
    // not there or refuses the registration (logged).
    bool Open();
    bool IsOpen();
    // Unregisters the index and closes the handle.
    void Close();
    // Called (on the requesting thread) when a request finds the adapter
    // gone; the handle is closed by then.
    void SetLostHandler(std::function<void()> lost) { lost_ = std::move(lost); }

    // One request; data is the request's data, replaced by what comes back
    // (returned: its length). The driver's status, or kStatusUnsuccessful.
    int32_t Request(uint32_t code, uint8_t* data, uint32_t length, uint32_t* returned = nullptr);
    // True when the driver set the client's event within timeout_ms (the
    // event is cleared then). After kProbeMs of waits without an event, a
    // no-operation request sees whether the adapter is still there (a
    // removed one sets no event).
    bool WaitEvent(uint32_t timeout_ms);
    static constexpr uint32_t kProbeMs = 500;
    // Clears the event: a reader about to read the whole queue has no use
    // for the wake-up of what it is going to read.
    void ClearEvent() { event_.Clear(); }
    // A thread that sends a request and then reads the queue itself holds
    // WaitEvent's wakes back meanwhile, so that the answer it is going to
    // read wakes no other thread; an event still set when it lets them
    // through again wakes the waiter then.
    void HoldWakes() { gate_.Clear(); }
    void LetWakesThrough() { gate_.Set(); }
    // Reads the queue until it is empty; each IMM to each.
    void Drain(const std::function<void(const IMM&)>& each);

    static constexpr int32_t kStatusSuccess = 0;
    static constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);

  private:
    void CloseDevice();
    void Lost();

    const uint32_t index_;
    const std::string prefix_;
    std::function<void()> lost_;
    std::mutex deviceMutex_;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    uint32_t idleMs_ = 0;  // waited without an event since the last probe
    KernelEvent event_;
    KernelEvent gate_;  // set while WaitEvent may be woken
};

}  // namespace mirel::host
