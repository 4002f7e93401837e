// IoctlRequestHeader: the 32-byte header at the start of every
// IOCTL_DEVICE_REQUEST buffer, followed by Length data bytes. The same buffer
// of 32 + Length bytes is the request's input and its output.
#pragma once

#include <cstddef>
#include <cstdint>

// The one device-control code the drivers take from programs
// (device type 0x22, function 0x800, buffered, any access).
constexpr uint32_t IOCTL_DEVICE_REQUEST = 0x222000;

// Request codes of the adapter driver's application queues (in Code).
constexpr uint32_t VOIPIO_SEND_MESSAGE = 0xF000000A;
constexpr uint32_t VOIPIO_NOP = 0xF000000B;
constexpr uint32_t VOIPIO_GET_MESSAGES = 0xF000000C;
constexpr uint32_t VOIPIO_UNREGISTER_CLIENT = 0xF000000D;
constexpr uint32_t NOTIFY_REGISTRY_CHANGES = 0xF000000E;
constexpr uint32_t VOIPIO_REGISTER_CLIENT = 0xF000000F;
constexpr uint32_t VOIPIO_SM_DEBUG = 0xF0000010;
constexpr uint32_t NOTIFY_PARTIAL_REGISTRY_CHANGES = 0xF0000011;

struct IoctlRequestHeader {
    uint32_t Code;      // request code
    uint32_t Length;    // data bytes after the header; the driver may lower it
    uint32_t Reserved;  // 0 as sent
    int32_t Status;     // -1 as sent; the driver writes its NTSTATUS
    uint32_t Param1;
    uint32_t Param2;
    uint32_t Param3;
    uint32_t Param4;
};

namespace mirel::protocol {

constexpr size_t kIoctlHeaderSize = 32;

constexpr size_t kIoctlOffCode = 0;
constexpr size_t kIoctlOffLength = 4;
constexpr size_t kIoctlOffReserved = 8;
constexpr size_t kIoctlOffStatus = 12;
constexpr size_t kIoctlOffParam1 = 16;
constexpr size_t kIoctlOffParam2 = 20;
constexpr size_t kIoctlOffParam3 = 24;
constexpr size_t kIoctlOffParam4 = 28;

// Writes the 32 header bytes into out.
void IoctlHeaderEncode(const IoctlRequestHeader& header, uint8_t out[kIoctlHeaderSize]);
// Reads the header from the first 32 of len bytes at in; false (and header
// cleared) when in is null or shorter than 32 bytes.
bool IoctlHeaderDecode(const uint8_t* in, size_t len, IoctlRequestHeader& header);
// A header as a sender starts it: Reserved 0, Status -1.
IoctlRequestHeader IoctlHeaderForSend(uint32_t code, uint32_t length, uint32_t param1 = 0,
                                      uint32_t param2 = 0, uint32_t param3 = 0,
                                      uint32_t param4 = 0);
// True when a buffer of in_len input and out_len output bytes carries exactly
// the header's Length bytes of data (the only form the drivers accept).
bool IoctlLengthsMatch(const IoctlRequestHeader& header, size_t in_len, size_t out_len);

}  // namespace mirel::protocol

static_assert(sizeof(IoctlRequestHeader) == mirel::protocol::kIoctlHeaderSize);
static_assert(offsetof(IoctlRequestHeader, Status) == mirel::protocol::kIoctlOffStatus);
static_assert(offsetof(IoctlRequestHeader, Param4) == mirel::protocol::kIoctlOffParam4);
