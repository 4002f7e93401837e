// The adapter's register and report model, shared by the simulated adapter
// and the tests that talk to it over the bus.
//
// Registers are 16 bits, reached by vendor device requests on endpoint 0:
// - write: OUT, no data stage, bRequest = register, wValue = value;
// - read:  IN, 2-byte data stage, bRequest = register | 0x80, wValue = 0;
//          the value comes low byte first.
// An interrupt report is a little-endian u32: GPIO_STATUS in the high half,
// the port-1 FIFO flags in the low half.
#pragma once

#include <cstdint>

namespace mirel::sim {

namespace reg {
constexpr uint8_t kRevision = 0;
constexpr uint8_t kAfePower = 1;
constexpr uint8_t kSsiCtrl = 2;
constexpr uint8_t kFifoMask = 3;
constexpr uint8_t kAfeCounter = 4;
constexpr uint8_t kSsiCounter = 6;
constexpr uint8_t kGpioDir = 8;
constexpr uint8_t kGpioOut = 10;
constexpr uint8_t kGpioMask = 12;
constexpr uint8_t kGpioInv = 14;
constexpr uint8_t kGpioStatus = 21;
constexpr uint8_t kControlWord = 23;
constexpr uint8_t kFifoCtrlLow = 25;
constexpr uint8_t kFifoCtrlHi = 26;
constexpr uint8_t kCount = 32;
constexpr uint8_t kReadFlag = 0x80;

// Readable registers (0 and 21 are read only).
constexpr bool Readable(uint8_t r) {
    switch (r) {
        case kRevision:
        case kAfePower:
        case kSsiCtrl:
        case kFifoMask:
        case kAfeCounter:
        case kSsiCounter:
        case kGpioDir:
        case kGpioOut:
        case kGpioMask:
        case kGpioInv:
        case kGpioStatus:
        case kControlWord:
        case kFifoCtrlLow:
        case kFifoCtrlHi:
            return true;
        default:
            return false;
    }
}
constexpr bool Writable(uint8_t r) {
    return Readable(r) && r != kRevision && r != kGpioStatus;
}
}  // namespace reg

// GPIO_STATUS inputs.
namespace gpio_in {
constexpr uint16_t kLinePresent = 0x0001;
constexpr uint16_t kRingSense = 0x0002;
constexpr uint16_t kSwapSense = 0x0004;
constexpr uint16_t kLineIdle = 0x0100;  // no parallel telephone off hook
constexpr uint16_t kOnHook = 0x4000;
constexpr uint16_t kRecordButton = 0x8000;
}  // namespace gpio_in

// GPIO_OUT outputs.
namespace gpio_out {
constexpr uint16_t kRingOff = 0x0008;
constexpr uint16_t kCallerIdPath = 0x0020;
constexpr uint16_t kHookRelay = 0x0080;
constexpr uint16_t kPulseDial = 0x0100;
constexpr uint16_t kRecordLed = 0x0200;
constexpr uint16_t kDummyLoad = 0x0400;
constexpr uint16_t kRingOn = 0x0800;
constexpr uint16_t kPhoneOnAdapter = 0x1000;
constexpr uint16_t kSwapSwitch = 0x2000;
}  // namespace gpio_out

// Port-1 FIFO flags, in the report's low half and in FIFO_MASK.
namespace fifo {
constexpr uint16_t kAboveLow = 0x0010;
constexpr uint16_t kOverrun = 0x0020;
constexpr uint16_t kUnderrun = 0x0040;
constexpr uint16_t kPeriod = 0x0080;
constexpr uint16_t kAboveHigh = 0x1000;
constexpr uint16_t kEvents = kOverrun | kUnderrun | kPeriod;
}  // namespace fifo

// Codec control word 0 (register 23): bits 3-5 choose the rate.
namespace codec {
constexpr uint16_t kRateMask = 0x0038;
constexpr uint16_t kRate8000 = 0x0008;
constexpr uint16_t kRate9600 = 0x0000;
constexpr uint16_t kRate16000 = 0x0030;
}  // namespace codec

// Endpoints and packet sizes.
namespace ep {
constexpr uint8_t kInterruptIn = 0x81;
constexpr uint8_t kCodecOut = 0x02;
constexpr uint8_t kCodecIn = 0x83;
constexpr uint8_t kVoiceOut = 0x04;
constexpr uint8_t kVoiceIn = 0x85;
constexpr uint16_t kInterruptSize = 4;
constexpr uint16_t kIsoInSize = 64;
constexpr uint16_t kIsoOutSize = 96;
}  // namespace ep

// The DAC FIFO, in samples; the FIFO limits count samples too.
constexpr uint32_t kDacFifoSamples = 128;
constexpr uint32_t kAdcFifoSamples = 128;

constexpr uint32_t MakeReport(uint16_t gpioStatus, uint16_t fifoFlags) {
    return (static_cast<uint32_t>(gpioStatus) << 16) | fifoFlags;
}

}  // namespace mirel::sim
