/*
 * Runs a scenario's state machine behind the driver's I/O handler, so that messages pass through
 * client queues. Start opens the simulated card and registers the machine with the handler. Agent
 * and client requests go in through requests_, and what the machine says comes back through
 * ToPrograms, which records it and passes it to the queues. Requests can also close, reopen or
 * reload the card through SimVoipCard, so sm_ is brought up to date before it is used.
 */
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

// ---- SimVoipCard ----

SimVoipCard::SimVoipCard(QueueTarget& target)
    : SimCardVoipOperations(target.card_), target_(target) {}

void SimVoipCard::Note(const char* name) {
    target_.Emit(Event{Event::kHw, target_.tick_, mirel::protocol::ImmZero(), name, {}});
}

BOOLEAN SimVoipCard::VoipCardOpen() {
    Note("VoipCardOpen");
    std::string error;
    // Goes to OpenCard, not Start, because started_ would refuse a card that is opened again.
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
    // A request may have destroyed the machine, so sm_ is refreshed before it decides whether
    // there is anything to load into.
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

QueueTarget::QueueTarget()
    : voipCard_(*this),
      requests_(
          [this](UCHAR* buffer, ULONG length, const VoipRequester& who) {
              return io_.HandleCardIoQuery(buffer, length, who);
          },
          [this](Event e) { Emit(std::move(e)); }, [this] { return tick_; }) {
    HWCardInterface* hw = card_.Interface();
    hw->pfnCallbackToAgent = &QueueTarget::ToPrograms;
    hw->pIoContext = this;
    io_.SetHWCard(&voipCard_);
}

QueueTarget::~QueueTarget() {
    // The machine is withdrawn and cleaned up while the handler still exists; only then are the
    // clients dropped.
    CloseCard();
    io_.UnregisterAllIoClient();
}

void QueueTarget::ToPrograms(PVOID context, IMM* msg, ULONG size) {
    auto* self = static_cast<QueueTarget*>(context);
    // Only a message of exactly one IMM can be recorded as an event; the queues are notified in
    // either case.
    if (msg != nullptr && size == sizeof(IMM)) {
        self->Emit(Event{Event::kAgent, self->tick_, *msg, {}, {}});
    }
    VoipIoHandler::NotifyVoipAppLayer(&self->io_, msg, size);
}

bool QueueTarget::OpenCard(std::string& error) {
    // The qualified call is needed: a plain Start would reach the override below, which calls
    // OpenCard again.
    if (!StateMachineTarget::Start(error)) return false;
    io_.RegisterStateMachine(&machine_);
    return true;
}

void QueueTarget::CloseCard() {
    // The handler hears of the close and lets go of the machine before Cleanup, so no request can
    // reach a machine being torn down.
    VoipIoHandler::NotifyCloseDevice(&io_);
    io_.RegisterStateMachine(nullptr);
    machine_.Cleanup();
    sm_ = nullptr;
}

void QueueTarget::Sync() {
    if (sm_ != nullptr && !machine_.HasStateMachine()) sm_ = nullptr;
}

bool QueueTarget::Start(std::string& error) {
    // Stays set when a client closes the card, so a scenario starts only once.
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
    requests_.Send(kAgentClient, msg);
}

void QueueTarget::SetAgentRunning(bool running) {
    requests_.SetRegistered(kAgentClient, running);
}

bool QueueTarget::Client(const ClientRequest& r, std::string& error) {
    if (!started_) {
        error = "client requests need start";
        return false;
    }
    return requests_.Run(r, error);
}

}  // namespace mirel::scenario
