/*
 * Answers enumeration requests on a named pipe, one after another, until the client leaves or the
 * service stops. ConnectionSet runs the static Serve for a connection, and since Serve keeps its
 * data in locals, connections share no state here. Each request leads to a status, a value and
 * possibly the adapter's software key, sent as a fixed header followed by the data.
 */
#include "host/hwenum_service.h"

#include <cstring>

#include "common/log.h"
#include "host/pipe_stream.h"
#include "platform/win32/create_file.h"
#include "platform/win32/named_pipe.h"
#include "protocol/le.h"

namespace mirel::host {

namespace {

constexpr uint32_t kRecordSize = 16;
constexpr uint32_t kGetCount = 1;
constexpr uint32_t kGetSwKey = 2;
constexpr uint32_t kStatusBadRequest = 1;
constexpr uint32_t kStatusNoAdapter = 2;
constexpr uint32_t kStatusBufferTooSmall = 3;

// Found by opening the device and closing it at once, so the answer holds only for that moment;
// every request asks anew.
uint32_t AdapterCount() {
    HANDLE device = CreateFileA("\\\\.\\JXUSB0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(device);
    return 1;
}

}  // namespace

HwEnumService::HwEnumService() : connections_("VADOV\\HWENUM", &HwEnumService::Serve) {}

void HwEnumService::Serve(NPipe* pipe, HANDLE stop) {
    for (;;) {
        uint8_t request[kRecordSize];
        if (PipeReadExact(pipe, request, sizeof request, stop, INFINITE) != PipeWait::kDone) return;
        const uint32_t size = le::Get32(request);
        const uint32_t code = le::Get32(request + 4);
        const uint32_t index = le::Get32(request + 8);
        const uint32_t bufferSize = le::Get32(request + 12);
        uint32_t status = 0;
        uint32_t value = 0;
        const char* data = nullptr;
        uint32_t dataLength = 0;
        if (size != kRecordSize) {
            LogMessage("VADOV: HWENUM: request of %u bytes refused", size);
            status = kStatusBadRequest;
        } else if (code == kGetCount) {
            value = AdapterCount();
        } else if (code == kGetSwKey) {
            const uint32_t keySize = static_cast<uint32_t>(std::strlen(kAdapterSoftwareKey)) + 1;
            // Set before the checks, so a refused client still learns the size it needs: the key
            // takes 83 bytes with its NUL, so a buffer of 82 gets kStatusBufferTooSmall and the
            // value 83.
            value = keySize;
            if (index >= AdapterCount()) {
                status = kStatusNoAdapter;
            } else if (keySize > bufferSize) {
                status = kStatusBufferTooSmall;
            } else {
                data = kAdapterSoftwareKey;
                dataLength = keySize;
            }
        } else {
            LogMessage("VADOV: HWENUM: request code %u refused", code);
            status = kStatusBadRequest;
        }
        uint8_t reply[kRecordSize];
        // Counts header and data together, 16 + 83 = 99 for a delivered key, which tells the
        // client how much to read after the header.
        le::Put32(reply, kRecordSize + dataLength);
        le::Put32(reply + 4, 0);
        le::Put32(reply + 8, status);
        le::Put32(reply + 12, value);
        if (PipeWriteAll(pipe, reply, sizeof reply, stop, INFINITE) != PipeWait::kDone) return;
        if (dataLength > 0 &&
            PipeWriteAll(pipe, data, dataLength, stop, INFINITE) != PipeWait::kDone)
            return;
        if (size != kRecordSize) return;  // nothing after a bad record can be trusted
    }
}

}  // namespace mirel::host
