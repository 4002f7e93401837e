/*
 * Plays a host controller's command and status registers as a small state machine stepped once per
 * bus frame. Sleep and Wake write the first values of a sequence and set left_; Frame then counts
 * left_ down and moves to the next stage when it reaches 0. Stage changes happen under mutex_,
 * while a port read loads one atomic word without taking the lock.
 */
#include "platform/usb/uhci_registers.h"

namespace mirel::usb {

bool UhciRegisters::Decode(uint32_t base) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old range is given up before the new one is asked for, so a failed call leaves nothing
    // decoded.
    if (decoding_) mirel::kernel::UnregisterIoPorts(this);
    decoding_ = mirel::kernel::RegisterIoPorts(base, kPorts, this);
    return decoding_;
}

UhciRegisters::~UhciRegisters() {
    mirel::kernel::UnregisterIoPorts(this);
}

USHORT UhciRegisters::ReadPortUshort(uint32_t offset) {
    const uint32_t r = registers_.load();
    switch (offset) {
        case 0:
            return static_cast<USHORT>(r & 0xFFFF);
        case 2:
            return static_cast<USHORT>(r >> 16);
        default:
            return 0;
    }
}

void UhciRegisters::Set(uint16_t command, uint16_t status) {
    registers_.store(static_cast<uint32_t>(command) | static_cast<uint32_t>(status) << 16);
}

void UhciRegisters::Frame() {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (stage_) {
        case Stage::Suspending:
            if (--left_ == 0) {
                Set(kEnterGlobalSuspend, kHalted);
                stage_ = Stage::Suspended;
            }
            break;
        case Stage::Resuming:
            if (--left_ == 0) {
                Set(0, kHalted);
                left_ = kStepFrames;
                stage_ = Stage::Restarting;
            }
            break;
        case Stage::Restarting:
            if (--left_ == 0) {
                Set(kRun, 0);
                stage_ = Stage::Running;
            }
            break;
        default:
            break;
    }
}

void UhciRegisters::Sleep() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A Sleep during a restart cuts the restart short; in the other stages the call changes
    // nothing.
    if (stage_ != Stage::Running && stage_ != Stage::Restarting) return;
    Set(kEnterGlobalSuspend | kRun, kHalted);
    left_ = kStepFrames;
    stage_ = Stage::Suspending;
}

void UhciRegisters::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stage_ != Stage::Suspending && stage_ != Stage::Suspended) return;
    Set(kForceGlobalResume | kEnterGlobalSuspend, kHalted | kResumeDetect);
    left_ = kResumeFrames;
    stage_ = Stage::Resuming;
}

}  // namespace mirel::usb
