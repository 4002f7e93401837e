/*
 * Lets another process use the host's devices over a pipe, each connection standing for one open
 * handle. Serve reads an open record, opens the named device and then answers control requests
 * strictly one at a time until a close record, a broken record, a lost client or the stop event; a
 * service request branches off to ServeService and is the connection's only exchange. Records
 * start with two 32-bit words, total size and kind, and lengths are checked before anything is
 * sized by them. Connection threads share only the two back ends.
 */
#include "host/device_endpoint.h"

#include <memory>
#include <vector>

#include "common/log.h"
#include "host/pipe_stream.h"
#include "protocol/le.h"

namespace mirel::host {

using namespace mirel::win32;

// The back ends are not owned and must outlive the endpoint. connections_ is the last member, so
// it is destroyed first and joins its handlers while the others still exist.
DeviceEndpoint::DeviceEndpoint(DeviceBackend& backend, ServiceBackend* services)
    : backend_(backend),
      services_(services),
      connections_("VADOV\\DEVICE", [this](NPipe* pipe, HANDLE stop) { Serve(pipe, stop); }) {}

void DeviceEndpoint::Serve(NPipe* pipe, HANDLE stop) {
    // The open record.
    uint8_t head[kDeviceWireOpenRequestSize];
    // There is no time limit on a silent client; the stop event is what ends such a wait.
    if (PipeReadExact(pipe, head, sizeof head, stop, INFINITE) != PipeWait::kDone) return;
    if (le::Get32(head + 4) == kDeviceWireService) {
        ServeService(pipe, stop, head);
        return;
    }
    // The size word must equal the fixed part plus the name: for JXUSB0 that is 12 + 6 = 18, and
    // 20 is refused. A refused record gets no reply, the connection just ends.
    const uint32_t nameLength = le::Get32(head + 8);
    if (le::Get32(head + 4) != kDeviceWireOpen || nameLength == 0 || nameLength > kDeviceNameMax ||
        le::Get32(head) != kDeviceWireOpenRequestSize + nameLength) {
        LogMessage("VADOV: DEVICE: malformed open request refused");
        return;
    }
    std::string name(nameLength, '\0');
    if (PipeReadExact(pipe, name.data(), nameLength, stop, INFINITE) != PipeWait::kDone) return;
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::unique_ptr<DeviceConnection> device;
    // A name with a zero byte inside never reaches the back end and is answered as not found.
    if (name.find('\0') == std::string::npos) device = backend_.Open(name, &error);
    uint8_t reply[kDeviceWireOpenReplySize];
    le::Put32(reply, sizeof reply);
    le::Put32(reply + 4, kDeviceWireOpen);
    // A failed open that left error at 0 would look like success to the client, so it is sent as
    // ERROR_FILE_NOT_FOUND.
    le::Put32(reply + 8, device ? 0 : (error != 0 ? error : ERROR_FILE_NOT_FOUND));
    if (PipeWriteAll(pipe, reply, sizeof reply, stop, INFINITE) != PipeWait::kDone || !device)
        return;

    // Requests until the client closes its handle.
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    for (;;) {
        uint8_t request[kDeviceWireControlRequestSize];
        // Only the part a close record has is read first; waiting for a full control request here
        // would hang on a client that is closing.
        if (PipeReadExact(pipe, request, kDeviceWireCloseSize, stop, INFINITE) != PipeWait::kDone)
            break;
        if (le::Get32(request) == kDeviceWireCloseSize &&
            le::Get32(request + 4) == kDeviceWireClose) {
            // Closed before the record is echoed, so a client that has the echo can count on the
            // device being released.
            device->Close();
            PipeWriteAll(pipe, request, kDeviceWireCloseSize, stop, INFINITE);
            return;
        }
        if (PipeReadExact(pipe, request + kDeviceWireCloseSize,
                          kDeviceWireControlRequestSize - kDeviceWireCloseSize, stop,
                          INFINITE) != PipeWait::kDone)
            break;
        const uint32_t code = le::Get32(request + 8);
        const uint32_t inLength = le::Get32(request + 12);
        const uint32_t outLength = le::Get32(request + 16);
        // Both lengths are limited before the buffers take their size, and inLength before it
        // enters the sum: 32 input bytes need a size word of 20 + 32 = 52.
        if (le::Get32(request + 4) != kDeviceWireControl || inLength > kDeviceIoMaxBuffer ||
            outLength > kDeviceIoMaxBuffer ||
            le::Get32(request) != kDeviceWireControlRequestSize + inLength) {
            LogMessage("VADOV: DEVICE: malformed request refused; handle of %s closed",
                       name.c_str());
            break;
        }
        in.resize(inLength);
        if (inLength > 0 &&
            PipeReadExact(pipe, in.data(), inLength, stop, INFINITE) != PipeWait::kDone)
            break;
        // Zeroed for each request, so bytes of an earlier answer cannot reach the client.
        out.assign(outLength, 0);
        DWORD returned = 0;
        const DWORD result =
            device->Control(code, in.data(), inLength, out.data(), outLength, &returned);
        // A failed request returns its code without data, and a count beyond the buffer is taken
        // as 0, as sending it would read past the end of out.
        if (result != 0 || returned > outLength) returned = 0;
        uint8_t answer[kDeviceWireControlReplySize];
        le::Put32(answer, kDeviceWireControlReplySize + returned);
        le::Put32(answer + 4, kDeviceWireControl);
        le::Put32(answer + 8, result);
        le::Put32(answer + 12, returned);
        if (PipeWriteAll(pipe, answer, sizeof answer, stop, INFINITE) != PipeWait::kDone ||
            (returned > 0 &&
             PipeWriteAll(pipe, out.data(), returned, stop, INFINITE) != PipeWait::kDone))
            break;
    }
    // Every break ends here: the client sent no close record, so the device is closed on its
    // behalf.
    device->Close();
}

// head holds the part already read by Serve; its third word is the operation here, not the name
// length, which follows in a field of its own.
void DeviceEndpoint::ServeService(NPipe* pipe, HANDLE stop, const uint8_t* head) {
    uint8_t lengthField[4];
    if (PipeReadExact(pipe, lengthField, sizeof lengthField, stop, INFINITE) != PipeWait::kDone)
        return;
    const uint32_t operation = le::Get32(head + 8);
    const uint32_t nameLength = le::Get32(lengthField);
    // The range check lets the last branch below take whatever is neither start nor stop as a
    // query; a new operation needs a branch too.
    if (nameLength == 0 || nameLength > kDeviceNameMax ||
        le::Get32(head) != kDeviceWireServiceRequestSize + nameLength ||
        operation < kServiceOperationStart || operation > kServiceOperationQuery) {
        LogMessage("VADOV: DEVICE: malformed service request refused");
        return;
    }
    std::string name(nameLength, '\0');
    if (PipeReadExact(pipe, name.data(), nameLength, stop, INFINITE) != PipeWait::kDone) return;
    DWORD error = 0;
    DWORD state = 0;
    // The back end gets a C string, which would end at an inner zero byte and name a different
    // service.
    if (name.find('\0') != std::string::npos) {
        error = ERROR_SERVICE_DOES_NOT_EXIST;
    } else if (operation == kServiceOperationStart) {
        error =
            services_ != nullptr ? services_->Start(name.c_str()) : ERROR_SERVICE_REQUEST_TIMEOUT;
    } else if (operation == kServiceOperationStop) {
        error = services_ != nullptr ? services_->Stop(name.c_str()) : ERROR_SERVICE_NOT_ACTIVE;
    } else {
        // Preset for a host without a service back end; start and stop requests leave the state in
        // the reply at 0.
        state = SERVICE_STOPPED;
        if (services_ != nullptr) error = services_->Query(name.c_str(), &state);
    }
    uint8_t reply[kDeviceWireServiceReplySize];
    le::Put32(reply, sizeof reply);
    le::Put32(reply + 4, kDeviceWireService);
    le::Put32(reply + 8, error);
    le::Put32(reply + 12, state);
    PipeWriteAll(pipe, reply, sizeof reply, stop, INFINITE);
}

}  // namespace mirel::host
