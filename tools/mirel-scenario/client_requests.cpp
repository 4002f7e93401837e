/*
 * Plays the programs that talk to the driver: each request is packed behind an ioctl header, given
 * straight to the entry function and reported as an event. Run is the common path, which Send and
 * SetRegistered also take, and it issues its requests through Request. The events made at
 * registration are kept per client number, so that reading can clear them and Signalled can look
 * at them.
 */
#include "tools/mirel-scenario/client_requests.h"

#include <algorithm>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace mirel::scenario {

// The event a program hands over when it registers, and the object behind it
// through which the runner sees whether it was set.
struct ClientRequests::ClientEvent {
    HANDLE handle = nullptr;
    PVOID object = nullptr;

    // A notification event stays set until it is cleared explicitly, which the read verb does. The
    // object is referenced as well because the Ke calls take the event object, not the handle. If
    // the second step fails, the destructor still closes the handle.
    bool Create() {
        if (ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE) !=
            STATUS_SUCCESS) {
            return false;
        }
        return ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &object,
                                         nullptr) == STATUS_SUCCESS;
    }
    ~ClientEvent() {
        if (object) ObDereferenceObject(object);
        if (handle) ZwClose(handle);
    }
    ULONG Value() const { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(handle)); }
};

ClientRequests::ClientRequests(Entry entry, std::function<void(Event)> emit,
                               std::function<int64_t()> tick)
    : entry_(std::move(entry)), emit_(std::move(emit)), tick_(std::move(tick)) {}

// Unregistering does not remove an event, so those of all clients that ever got one are freed
// here.
ClientRequests::~ClientRequests() {
    for (ClientEvent*& event : events_) {
        delete event;
        event = nullptr;
    }
}

// The handle number only makes a distinct pointer value: 3 gives 0x3000, and equal numbers give
// equal requesters.
VoipRequester ClientRequests::Requester(uint32_t handle) {
    return VoipRequester{reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x1000) * handle),
                         UserMode};
}

// One buffer serves both ways: the length is read back from the header after the call and the
// payload is copied over data, whose size does not change. The caller must therefore compare
// length with what it expects.
NTSTATUS ClientRequests::Request(uint32_t code, uint32_t client, uint32_t param2,
                                 std::vector<uint8_t>& data, uint32_t handle, uint32_t& length) {
    std::vector<uint8_t> buffer(mirel::protocol::kIoctlHeaderSize + data.size());
    const IoctlRequestHeader header = mirel::protocol::IoctlHeaderForSend(
        code, static_cast<uint32_t>(data.size()), client, param2);
    mirel::protocol::IoctlHeaderEncode(header, buffer.data());
    std::copy(data.begin(), data.end(), buffer.begin() + mirel::protocol::kIoctlHeaderSize);
    const NTSTATUS status =
        entry_(buffer.data(), static_cast<ULONG>(buffer.size()), Requester(handle));
    length = mirel::le::Get32(buffer.data() + mirel::protocol::kIoctlOffLength);
    std::copy(buffer.begin() + mirel::protocol::kIoctlHeaderSize, buffer.end(), data.begin());
    return status;
}

void ClientRequests::Send(uint32_t client, const IMM& msg) {
    ClientRequest request;
    request.verb = "send";
    request.client = client;
    request.msg = msg;
    std::string error;
    Run(request, error);
}

void ClientRequests::SetRegistered(uint32_t client, bool registered) {
    ClientRequest request;
    request.verb = registered ? "register" : "unregister";
    request.client = client;
    std::string error;
    Run(request, error);
}

// True means that the request was issued, not that it succeeded; the driver's status travels in
// the emitted event.
bool ClientRequests::Run(const ClientRequest& r, std::string& error) {
    // A length of 0 or more overrides the natural payload size, so a scenario can send one too
    // short or too long; extra bytes are zero.
    auto sized = [&](size_t natural) {
        return std::vector<uint8_t>(r.length >= 0 ? static_cast<size_t>(r.length) : natural);
    };
    auto report = [&](NTSTATUS status, uint32_t length) {
        emit_(Event{Event::kRequest,
                    tick_(),
                    mirel::protocol::ImmZero(),
                    r.verb,
                    {r.client, static_cast<uint32_t>(status), length}});
    };
    uint32_t length = 0;
    if (r.verb == "register") {
        std::vector<uint8_t> data;
        uint32_t param2 = 0;
        // A given event number goes out as it is in param2 with no natural payload; otherwise the
        // handle of a real event is the payload.
        if (r.event >= 0) {
            param2 = static_cast<uint32_t>(r.event);
            data = sized(0);
        } else {
            ClientEvent* event = r.client < kVoipClients ? events_[r.client] : nullptr;
            // Registering the same client again reuses its event.
            if (event == nullptr) {
                event = new ClientEvent;
                if (!event->Create()) {
                    delete event;
                    error = "no event for the client";
                    return false;
                }
                if (r.client < kVoipClients) events_[r.client] = event;
            }
            data = sized(4);
            if (data.size() >= 4) mirel::le::Put32(data.data(), event->Value());
            if (r.client >= kVoipClients) delete event;
        }
        report(Request(VOIPIO_REGISTER_CLIENT, r.client, param2, data, r.handle, length), length);
    } else if (r.verb == "unregister") {
        std::vector<uint8_t> data = sized(0);
        report(Request(VOIPIO_UNREGISTER_CLIENT, r.client, 0, data, r.handle, length), length);
    } else if (r.verb == "send") {
        std::vector<uint8_t> wire(sizeof(IMM));
        mirel::protocol::ImmEncode(r.msg, wire.data());
        std::vector<uint8_t> data = sized(sizeof(IMM));
        std::copy_n(wire.begin(), std::min(data.size(), wire.size()), data.begin());
        report(Request(VOIPIO_SEND_MESSAGE, r.client, 0, data, r.handle, length), length);
    } else if (r.verb == "read") {
        // As the adapter service does: clear the event, then read until the
        // queue is empty (or the count is reached). The request is reported
        // with the number of messages read.
        if (r.client < kVoipClients && events_[r.client] != nullptr) {
            // Cleared before the reading, not after, so that a signal raised while the loop runs
            // is not wiped out.
            KeClearEvent(static_cast<PKEVENT>(events_[r.client]->object));
        }
        NTSTATUS status = STATUS_SUCCESS;
        uint32_t read = 0;
        while (read < r.count) {
            std::vector<uint8_t> data = sized(sizeof(IMM));
            status = Request(VOIPIO_GET_MESSAGES, r.client, 0, data, r.handle, length);
            IMM msg = mirel::protocol::ImmZero();
            // Anything but one whole message ends the loop. With three messages queued and a count
            // of 10, the fourth request ends it, and the report carries that request's status and
            // the number 3.
            if (!NT_SUCCESS(status) || length != sizeof(IMM) || data.size() < sizeof(IMM) ||
                !mirel::protocol::ImmDecode(data.data(), sizeof(IMM), msg)) {
                break;
            }
            ++read;
            emit_(Event{Event::kQueue, tick_(), msg, {}, {r.client}});
        }
        report(status, read);
    } else if (r.verb == "registry" || r.verb == "partial" || r.verb == "nop") {
        const uint32_t code = r.verb == "registry"  ? NOTIFY_REGISTRY_CHANGES
                              : r.verb == "partial" ? NOTIFY_PARTIAL_REGISTRY_CHANGES
                                                    : VOIPIO_NOP;
        std::vector<uint8_t> data = sized(0);
        report(Request(code, r.client, 0, data, r.handle, length), length);
    } else {
        error = "unknown client request " + r.verb;
        return false;
    }
    return true;
}

bool ClientRequests::Signalled(uint32_t client) {
    if (client >= kVoipClients || events_[client] == nullptr) return false;
    // Reading the state does not reset it, so asking repeatedly gives the same answer until the
    // event is set or cleared.
    return KeReadStateEvent(static_cast<PKEVENT>(events_[client]->object)) != 0;
}

}  // namespace mirel::scenario
