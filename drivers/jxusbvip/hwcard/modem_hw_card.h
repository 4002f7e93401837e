// The modem-side hardware card: the card as a host-based modem (a companion
// driver outside this system, the "modem client") sees it. The client binds
// to the card (Open) and drives it through the six-operation
// ModemClientInterface: properties, start and stop of the audio transfer,
// close. The card keeps the client's view of the hardware in plain members;
// most of its operations do nothing here and are given their meaning by the
// USB device, which derives from this card and from the VoIP card.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/ptc_position_clock.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/spin_lock.h"

// The general refusal of the card, and the answer to a second Open.
constexpr ULONG kModemRefused = 0x1004;
constexpr ULONG kModemClientBusy = 0x1001;

// The record with which a card or a modem client asks the modem-side card to
// start the channel.
struct ModemStartBlock {
    ULONG captureRate;
    ULONG playbackRate;
    ULONG captureBufferSize;
    ULONG playbackBufferSize;
    ULONG capturePTC;
    ULONG playbackPTC;
    PVOID playbackBuffer;
    PVOID captureBuffer;
    ULONG reserved1;
    ULONG flags;  // 0x20: 2 bytes per sample, 0x40: 8 (else 4)
    ULONG reserved2[3];
    LONG clockOffset2;
    LONG clockOffset;
    ULONG status;
};
constexpr ULONG kStartFlag2Bytes = 0x20;
constexpr ULONG kStartFlag8Bytes = 0x40;

// The class of a modem's device interface: a bound modem client registers
// its interface under it for the adapter.
// {2C7089AA-2E0E-11D1-B114-00C04FC2AAE4}
inline constexpr GUID GUID_DEVINTERFACE_MODEM = {
    0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};

// The modem client as the card calls it.
class ModemClient {
  public:
    virtual void Abort() = 0;
    // The client's start callback: 0 lets the transfer run.
    virtual ULONG OnStart(ModemStartBlock* block) = 0;
    // Notification (0, code): 4 transfer failure, 128 unsafe removal; the
    // card's NotifyClient sends (value, 2).
    virtual ULONG Notify(ULONG a, ULONG code) = 0;

  protected:
    ~ModemClient() = default;
};

// What a bound modem client receives: the card's six operations.
class ModemClientInterface {
  public:
    virtual ULONG SetProp(ULONG id, ULONG value) = 0;
    virtual ULONG GetProp(ULONG id) = 0;
    virtual ULONG Close() = 0;
    virtual ULONG Start(ModemStartBlock* block) = 0;
    virtual ULONG Stop() = 0;
    virtual ULONG ModemClientReserved() { return 0; }

  protected:
    ~ModemClientInterface() = default;
};

// The trace channel the card classes share (a virtual base: one per object,
// named by the most derived class).
class cCardTraceBase {
  public:
    explicit cCardTraceBase(const char* name) : m_Trace(name) {}
    cTraceChannel m_Trace;
};

// The binding of the modem client. The client frees itself once its Close
// (or the card's abort) has returned, while the device's DPCs, its worker and
// Plug and Play may be calling it: every call into the client goes through a
// ClientCall, which holds the binding, and Close and AbortClient run it down
// as a remove lock would: from their start no call begins, and they return
// once the calls begun have ended (all but those of the closing thread
// itself, so a client may close from inside a notification or its abort).
// A close made from inside a call that another thread's abort waits for
// returns once the other threads' calls have ended (without waiting for that
// abort), and the abort then calls nothing of that client.
// Close and AbortClient: PASSIVE_LEVEL; a ClientCall: up to DISPATCH_LEVEL.
class cModemHWCard : public virtual ModemClientInterface, public virtual cCardTraceBase {
  public:
    // A call into the bound client: Get() is the client, nullptr when none
    // is bound or its binding is being run down; held for the call's length.
    class ClientCall {
      public:
        explicit ClientCall(cModemHWCard& card);
        ~ClientCall();
        ClientCall(const ClientCall&) = delete;
        ClientCall& operator=(const ClientCall&) = delete;
        ModemClient* Get() const { return m_Client; }

      private:
        friend class cModemHWCard;
        cModemHWCard& m_Card;
        ModemClient* m_Client;
        const ClientCall* m_Outer;  // the thread's enclosing call, any card
    };

    cModemHWCard(ULONG creationValue = 0);
    virtual ~cModemHWCard() = default;
    cModemHWCard(const cModemHWCard&) = delete;
    cModemHWCard& operator=(const cModemHWCard&) = delete;

    // ---- Operations, in table order ----
    virtual ULONG AbortClient();                                                   // 0
    virtual ULONG IsClientFree() { return Client == nullptr ? 1 : 0; }             // 1
    virtual ULONG Open(ModemClient* client, ModemClientInterface** out);           // 3
    virtual void DumpVariables(int key);                                           // 4
    virtual ULONG Suspend() { return suspended = 1; }                              // 5
    virtual ULONG Resume() { return (suspended = 0), 1; }                          // 6
    virtual void DataTransferHook(PVOID, ULONG) {}                                 // 7
    virtual ULONG OnHardwareInterrupt(ULONG) { return 0; }                         // 8
    virtual ULONG Control(PVOID) { return 0; }                                     // 9
    virtual void OnClientCall() {}                                                 // 13
    virtual ULONG EnableCID(ULONG on) { return (CID = on), 1; }                    // 14
    virtual ULONG SetHookOn(ULONG on) { return (HookOn = on), 1; }                 // 15
    virtual ULONG EnableRing(ULONG on) { return (RingEn = on), 1; }                // 16
    virtual ULONG SetProperty28(ULONG v) { return (property28 = v), 1; }           // 17
    virtual ULONG SetSpeakerVolume(LONG v);                                        // 18
    virtual ULONG OnStart(ModemStartBlock* block);                                 // 19
    virtual ULONG Enable(ModemStartBlock*) { return (Enabled = 1), 1; }            // 20
    virtual ULONG EnableStarted(ModemStartBlock* block) { return Enable(block); }  // 21
    virtual void OnStartRefused() {}                                               // 22
    virtual ULONG Disable() { return (Enabled = 0), 1; }                           // 23
    // Input buffer and size, output buffer and size; 0 when there are none.
    virtual ULONG GetTransferBuffers(PVOID*, ULONG*, PVOID*, ULONG*) { return 0; }  // 24
    virtual ULONG SetModemInputGain(ULONG) { return 0; }                            // 25
    virtual ULONG SetModemAttenuation(ULONG) { return 0; }                          // 26
    virtual ULONG SetProperty17(ULONG) { return 0; }                                // 27
    virtual ULONG SetProperty19(ULONG) { return 0; }                                // 28
    virtual ULONG SetProperty20(ULONG) { return 0; }                                // 29
    virtual ULONG GetProperty25() { return 0; }                                     // 30
    virtual ULONG OnDigitPulseDialing(LONG digit);                                  // 31
    virtual ULONG NotifyClient(ULONG value);                                        // 32
    virtual ULONG SetProperty56(ULONG) { return 1; }                                // 33
    virtual ULONG SetHookHxCidState(ULONG) { return 0; }                            // 34
    virtual ULONG Reserved35() { return 0; }                                        // 35
    // Whole blocks elapsed for the hardware position hwPos; *lateCount in
    // and out.
    virtual ULONG UpdatePositionClock(ULONG hwPos, ULONG* lateCount) {  // 36
        return clock.Update(m_Trace, hwPos, lateCount);
    }
    virtual LONG GetProperty133() { return -18; }  // 37

    // ---- The client's table ----
    ULONG SetProp(ULONG id, ULONG value) override;
    ULONG GetProp(ULONG id) override;
    ULONG Close() override { return UnbindClient(false), 0; }
    ULONG Start(ModemStartBlock* block) override;
    ULONG Stop() override;

    // Members, as the client sees the hardware. The modem client, the
    // device's DPCs, its worker and Plug and Play read and write them at
    // once: each is a whole word.
    std::atomic<ULONG> orFlags{0};
    std::atomic<ULONG> property23{0};
    std::atomic<ULONG> property28{0};
    std::atomic<ULONG> HSSupport{1};
    std::atomic<ULONG> SpecificHardwareBitmask{0};
    const ULONG creationValue;
    std::atomic<ULONG> CID{0};
    std::atomic<ULONG> HookOn{1};
    std::atomic<ULONG> pulseDigitActive{0};
    std::atomic<ULONG> property57{0};
    std::atomic<ULONG> SpeakerVolume{0};
    std::atomic<ModemClient*> Client{nullptr};
    std::atomic<ULONG> RingEn{0};
    PtcPositionClock clock;
    std::atomic<ULONG> suspended{0};
    std::atomic<ULONG> Enabled{0};

  protected:
    // Runs the binding down (see ClientCall) and forgets the client; with
    // abort the client is told through its abort operation first, unless a
    // second unbinding let it go meanwhile. A second unbinding at once waits
    // for the first, unless made from inside it or from inside a call into
    // the client (then it returns once the other threads' calls into the
    // client have ended, and the first calls nothing of the client any more).
    void UnbindClient(bool abort);

  private:
    // Calls into this card's client that the calling thread is inside.
    ULONG OwnCalls() const;

    // Guards Client's changes and the words below.
    KSPIN_LOCK m_ClientLock;
    ULONG m_ClientCalls = 0;  // calls into the client in progress
    bool m_ClientUnbinding = false;
    ULONG_PTR m_ClientUnbinder = 0;  // the thread running it down
    ULONG m_ClientCallsKept = 0;     // the unbinder's own calls, not waited for
    bool m_ClientLetGo = false;      // closed from inside a call: the unbinder calls it no more
    ULONG m_ClientCallsLetGo = 0;    // calls of the threads closing from inside one
    KEVENT m_ClientCallsEnded;       // set when the calls fall to m_ClientCallsKept
    KEVENT m_ClientUnbound;          // set while no unbinding runs
    KEVENT m_OtherCallsEnded;        // set when the calls fall to those two kinds
};
