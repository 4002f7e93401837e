// The registers of a UHCI host controller as the simulated bus's controller
// shows them at its I/O base through the kernel layer's port reads: the
// command register (base) and the status register (base + 2); the other
// ports of the range read 0. Writes are not decoded: nothing in user space may drive
// the controller, it only follows the bus.
//
// While the bus runs, Run/Stop is set and the status is clear. When the PC
// goes to sleep (the controller's system set-power to sleeping 1 to 3) the
// controller enters global suspend in two steps: first Enter Global Suspend
// with Run/Stop still set and the controller halted (command 0x0009, status
// 0x0020) for 10 frames, then Run/Stop cleared (0x0008). Back to working it
// forces a global resume with resume detected (0x0018, 0x0024) for 20
// frames, stops the resume (0x0000, 0x0020) for 3 frames and runs again
// (0x0001, 0).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/kernel/port_io.h"

namespace mirel::usb {

class UhciRegisters final : public mirel::kernel::IoPortRange {
  public:
    static constexpr uint32_t kPorts = 0x20;
    static constexpr uint32_t kResumeFrames = 20;
    // Frames each intermediate step of suspend and restart lasts.
    static constexpr uint32_t kStepFrames = 10;
    // Command bits.
    static constexpr uint16_t kRun = 0x0001;
    static constexpr uint16_t kEnterGlobalSuspend = 0x0008;
    static constexpr uint16_t kForceGlobalResume = 0x0010;
    // Status bits.
    static constexpr uint16_t kResumeDetect = 0x0004;
    static constexpr uint16_t kHalted = 0x0020;

    // Decodes the ports from base on (false when they are taken already).
    bool Decode(uint32_t base);
    ~UhciRegisters();

    USHORT ReadPortUshort(uint32_t offset) override;
    // A frame has run.
    void Frame();
    // The PC goes to sleep / comes back to working.
    void Sleep();
    void Wake();

  private:
    enum class Stage { Running, Suspending, Suspended, Resuming, Restarting };
    void Set(uint16_t command, uint16_t status);

    std::mutex mutex_;
    Stage stage_ = Stage::Running;
    uint32_t left_ = 0;  // frames until the next step
    bool decoding_ = false;
    // Command in the low half, status in the high half: one read sees both
    // from the same frame.
    std::atomic<uint32_t> registers_{kRun};
};

}  // namespace mirel::usb
