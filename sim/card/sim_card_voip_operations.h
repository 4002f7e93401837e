// The card operations that client requests reach, on the simulated card: the
// pins, relays, positions and properties are the simulated card's (the
// capability word is property 10). What opening, closing and reloading the
// card mean is the owner's (the stand-in adapter device, the scenario
// runner); an owner may also note each operation that leaves the card as it
// is (Note).
#pragma once

#include "drivers/jxusbvip/hwcard/voip_card_operations.h"
#include "sim/card/sim_card.h"

namespace mirel::sim {

class SimCardVoipOperations : public cVoIPCardOperations {
  public:
    explicit SimCardVoipOperations(SimCard& card) : card_(card) {}

    void SetPhoneConnection(ULONG connection) final;
    void RingStart() final;
    void RingStop() final;
    void RingSequenceEnded() final;
    void SimulateCentralOffice(ULONG on) final;
    ULONG GetHookState() final;
    ULONG GetLineState(ULONG refresh) final;
    ULONG GetPhoneConnection() final;
    ULONG GetPlaybackPosition() final;
    ULONG GetCapturePosition() final;
    void SetSwapSwitch(ULONG on) final;
    ULONG GetSwapDetector(ULONG refresh) final;
    ULONG GetDC_State(ULONG refresh) final;
    ULONG SetDC_State(ULONG state) final;
    void SetCIDType1TransmissionMode(ULONG on) final;
    ULONG GetRecordState() final;
    ULONG SetRecordState(ULONG on) final;
    ULONG GetProperty(ULONG id) final;
    ULONG SetProperty(ULONG id, ULONG value) final;
    void PrintSoftwareVersion() final;
    ULONG GetRingState() final;
    ULONG IsPstnLinePresent(ULONG refresh) final;
    ULONG IsPstnInUse(ULONG refresh) final;
    ULONG ReturnDefaultState() final;
    ULONG GetHWType() final;
    BOOLEAN InitMemorySpace() final;

  protected:
    SimCard& Card() { return card_; }
    // An operation that leaves the card as it is, by its name.
    virtual void Note(const char* /*name*/) {}

  private:
    SimCard& card_;
};

}  // namespace mirel::sim
