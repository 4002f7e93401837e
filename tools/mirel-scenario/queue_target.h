// The state machine as the programs reach it: behind the driver's wrapper,
// on the simulated card, with the application queues in between. Messages
// from the agent and the other programs arrive as the adapter service hands
// them to the driver (request codes with a 32-byte header, through a handle
// of the device), and the programs read what the state machine says out of
// their own client queues.
#pragma once

#include "drivers/jxusbvip/hwcard/voip_card_operations.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "sim/card/sim_card_voip_operations.h"
#include "tools/mirel-scenario/client_requests.h"
#include "tools/mirel-scenario/sm_target.h"

namespace mirel::scenario {

class QueueTarget;

// The card operations the client requests reach directly, on the simulated
// card: the pins and relays are the simulated card's, the rest is recorded as
// a hardware event named after the operation.
class SimVoipCard final : public mirel::sim::SimCardVoipOperations {
  public:
    explicit SimVoipCard(QueueTarget& target);

    BOOLEAN VoipCardOpen() override;
    BOOLEAN VoipCardClose() override;
    void ReloadRegistryVoipParams() override;
    void PartialyReloadRegistryVoipParams() override;

  private:
    void Note(const char* name) override;

    QueueTarget& target_;
};

class QueueTarget final : public StateMachineTarget {
  public:
    QueueTarget();
    ~QueueTarget() override;

    const char* Name() const override { return "queues"; }
    bool Start(std::string& error) override;
    bool Started() const override { return started_; }
    void Tick(int16_t* ear) override;
    void Ring() override;
    // The agent's message: a VOIPIO_SEND_MESSAGE of client 0 through the
    // service's handle.
    void FromAgent(IMM& msg) override;
    // The agent registers (client 0 with a fresh event) or unregisters.
    void SetAgentRunning(bool running) override;
    bool Client(const ClientRequest& request, std::string& error) override;
    bool ClientSignalled(uint32_t client) override { return requests_.Signalled(client); }

  private:
    friend class SimVoipCard;

    // The card opens: a state machine behind the wrapper with the full
    // settings load, then the queues are told of it. The card closes: the
    // queues first, then the machine.
    bool OpenCard(std::string& error);
    void CloseCard();
    // Forgets the state machine when a client request has destroyed it.
    void Sync();
    static void ToPrograms(PVOID context, IMM* msg, ULONG size);

    VoipIoHandler io_;
    SimVoipCard voipCard_;
    ClientRequests requests_;
    bool started_ = false;
};

}  // namespace mirel::scenario
