#include "tools/mirel-scenario/queue_target.h"

#include <algorithm>
#include <cstring>

#include "platform/clock/clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/object.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace mirel::scenario {

namespace {

// A handle of the device, as the driver tells openers apart.
VoipRequester Requester(uint32_t handle) {
    return VoipRequester{reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x1000) * handle),
                         UserMode};
}

}  // namespace

// The event a program hands over when it registers, and the object behind it
// through which the runner sees whether it was set.
struct QueueTarget::ClientEvent {
    HANDLE handle = nullptr;
    PVOID object = nullptr;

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

// ---- SimVoipCard ----

SimVoipCard::SimVoipCard(QueueTarget& target)
    : SimCardVoipOperations(target.card_), target_(target) {}

void SimVoipCard::Note(const char* name) {
    target_.Emit(Event{Event::kHw, target_.tick_, mirel::protocol::ImmZero(), name, {}});
}

BOOLEAN SimVoipCard::VoipCardOpen() {
    Note("VoipCardOpen");
    std::string error;
    return target_.OpenCard(error) ? TRUE : FALSE;
}
BOOLEAN SimVoipCard::VoipCardClose() {
    Note("VoipCardClose");
    target_.CloseCard();
    return TRUE;
}
void SimVoipCard::ReloadRegistryVoipParams() {
    Note("ReloadRegistryVoipParams");
    std::string error;
    target_.Sync();
    if (target_.sm_ != nullptr) target_.LoadSettings(target_.machine_, true, error);
}
void SimVoipCard::PartialyReloadRegistryVoipParams() {
    Note("PartialyReloadRegistryVoipParams");
    std::string error;
    target_.Sync();
    if (target_.sm_ != nullptr) target_.LoadSettings(target_.machine_, false, error);
}

// ---- QueueTarget ----

QueueTarget::QueueTarget() : voipCard_(*this) {
    HWCardInterface* hw = card_.Interface();
    hw->pfnCallbackToAgent = &QueueTarget::ToPrograms;
    hw->pIoContext = this;
    io_.SetHWCard(&voipCard_);
}

QueueTarget::~QueueTarget() {
    CloseCard();
    io_.UnregisterAllIoClient();
    for (ClientEvent*& event : events_) {
        delete event;
        event = nullptr;
    }
}

void QueueTarget::ToPrograms(PVOID context, IMM* msg, ULONG size) {
    auto* self = static_cast<QueueTarget*>(context);
    if (msg != nullptr && size == sizeof(IMM)) {
        self->Emit(Event{Event::kAgent, self->tick_, *msg, {}, {}});
    }
    VoipIoHandler::NotifyVoipAppLayer(&self->io_, msg, size);
}

bool QueueTarget::OpenCard(std::string& error) {
    if (!StateMachineTarget::Start(error)) return false;
    io_.RegisterStateMachine(&machine_);
    return true;
}

void QueueTarget::CloseCard() {
    VoipIoHandler::NotifyCloseDevice(&io_);
    io_.RegisterStateMachine(nullptr);
    machine_.Cleanup();
    sm_ = nullptr;
}

void QueueTarget::Sync() {
    if (sm_ != nullptr && !machine_.HasStateMachine()) sm_ = nullptr;
}

bool QueueTarget::Start(std::string& error) {
    if (started_) {
        error = "already started";
        return false;
    }
    if (!OpenCard(error)) return false;
    started_ = true;
    return true;
}

void QueueTarget::Tick(int16_t* ear) {
    Sync();
    StateMachineTarget::Tick(ear);
}

void QueueTarget::Ring() {
    Sync();
    StateMachineTarget::Ring();
}

void QueueTarget::FromAgent(IMM& msg) {
    ClientRequest request;
    request.verb = "send";
    request.client = kAgentClient;
    request.msg = msg;
    std::string error;
    Client(request, error);
}

void QueueTarget::SetAgentRunning(bool running) {
    ClientRequest request;
    request.verb = running ? "register" : "unregister";
    request.client = kAgentClient;
    std::string error;
    Client(request, error);
}

NTSTATUS QueueTarget::Request(uint32_t code, uint32_t client, uint32_t param2,
                              std::vector<uint8_t>& data, uint32_t handle, uint32_t& length) {
    std::vector<uint8_t> buffer(mirel::protocol::kIoctlHeaderSize + data.size());
    const IoctlRequestHeader header = mirel::protocol::IoctlHeaderForSend(
        code, static_cast<uint32_t>(data.size()), client, param2);
    mirel::protocol::IoctlHeaderEncode(header, buffer.data());
    std::copy(data.begin(), data.end(), buffer.begin() + mirel::protocol::kIoctlHeaderSize);
    const NTSTATUS status =
        io_.HandleCardIoQuery(buffer.data(), static_cast<ULONG>(buffer.size()), Requester(handle));
    length = mirel::le::Get32(buffer.data() + mirel::protocol::kIoctlOffLength);
    std::copy(buffer.begin() + mirel::protocol::kIoctlHeaderSize, buffer.end(), data.begin());
    return status;
}

bool QueueTarget::Client(const ClientRequest& r, std::string& error) {
    if (!started_) {
        error = "client requests need start";
        return false;
    }
    auto sized = [&](size_t natural) {
        return std::vector<uint8_t>(r.length >= 0 ? static_cast<size_t>(r.length) : natural);
    };
    auto report = [&](NTSTATUS status, uint32_t length) {
        Emit(Event{Event::kRequest,
                   tick_,
                   mirel::protocol::ImmZero(),
                   r.verb,
                   {r.client, static_cast<uint32_t>(status), length}});
    };
    uint32_t length = 0;
    if (r.verb == "register") {
        std::vector<uint8_t> data;
        uint32_t param2 = 0;
        if (r.event >= 0) {
            param2 = static_cast<uint32_t>(r.event);
            data = sized(0);
        } else {
            ClientEvent* event = r.client < kVoipClients ? events_[r.client] : nullptr;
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
            KeClearEvent(static_cast<PKEVENT>(events_[r.client]->object));
        }
        NTSTATUS status = STATUS_SUCCESS;
        uint32_t read = 0;
        while (read < r.count) {
            std::vector<uint8_t> data = sized(sizeof(IMM));
            status = Request(VOIPIO_GET_MESSAGES, r.client, 0, data, r.handle, length);
            IMM msg = mirel::protocol::ImmZero();
            if (!NT_SUCCESS(status) || length != sizeof(IMM) || data.size() < sizeof(IMM) ||
                !mirel::protocol::ImmDecode(data.data(), sizeof(IMM), msg)) {
                break;
            }
            ++read;
            Emit(Event{Event::kQueue, tick_, msg, {}, {r.client}});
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

bool QueueTarget::ClientSignalled(uint32_t client) {
    if (client >= kVoipClients || events_[client] == nullptr) return false;
    return KeReadStateEvent(static_cast<PKEVENT>(events_[client]->object)) != 0;
}

}  // namespace mirel::scenario
