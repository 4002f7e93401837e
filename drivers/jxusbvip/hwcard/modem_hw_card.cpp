/*
 * Binds one modem client at a time, counts the calls made into it, and turns property, start and
 * stop requests into virtual operations that a derived device can override. Open sets Client; each
 * ClientCall that gets the client then adds to a count under the client lock, and links itself
 * into a per-thread chain. UnbindClient uses the count to wait for other threads and the chain to
 * leave out the calling thread's own calls, which it would otherwise wait for endlessly. Start
 * settles the buffer sizes, then asks the card, then the client, before enabling the transfer.
 */
#include "drivers/jxusbvip/hwcard/modem_hw_card.h"

namespace {

// The innermost call into a modem client on this thread (of any card).
thread_local const cModemHWCard::ClientCall* t_InnermostCall = nullptr;

}  // namespace

cModemHWCard::cModemHWCard(ULONG value) : cCardTraceBase("JXADVXD"), creationValue(value) {
    KeInitializeSpinLock(&m_ClientLock);
    KeInitializeEvent(&m_ClientCallsEnded, NotificationEvent, FALSE);
    KeInitializeEvent(&m_ClientUnbound, NotificationEvent, TRUE);
    KeInitializeEvent(&m_OtherCallsEnded, NotificationEvent, FALSE);
}

// ---- The client's binding ---------------------------------------------------

cModemHWCard::ClientCall::ClientCall(cModemHWCard& card)
    : m_Card(card), m_Client(nullptr), m_Outer(t_InnermostCall) {
    KIRQL old;
    KeAcquireSpinLock(&card.m_ClientLock, &old);
    // Reading the client and counting the call happen in one hold of the lock, so UnbindClient
    // either sees this call in the count or this call gets no client.
    if (!card.m_ClientUnbinding) m_Client = card.Client;
    if (m_Client != nullptr) ++card.m_ClientCalls;
    KeReleaseSpinLock(&card.m_ClientLock, old);
    t_InnermostCall = this;
}

cModemHWCard::ClientCall::~ClientCall() {
    t_InnermostCall = m_Outer;
    if (m_Client == nullptr) return;
    KIRQL old;
    KeAcquireSpinLock(&m_Card.m_ClientLock, &old);
    const ULONG calls = --m_Card.m_ClientCalls;
    // With the unbinder inside 1 call of its own and another thread closing from inside 1, four
    // calls falling to 2 wake that closer, and falling to 1 wakes the unbinder.
    if (m_Card.m_ClientUnbinding) {
        if (calls == m_Card.m_ClientCallsKept)
            KeSetEvent(&m_Card.m_ClientCallsEnded, IO_NO_INCREMENT, FALSE);
        if (calls <= m_Card.m_ClientCallsKept + m_Card.m_ClientCallsLetGo)
            KeSetEvent(&m_Card.m_OtherCallsEnded, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseSpinLock(&m_Card.m_ClientLock, old);
}

// Walks only the calling thread's chain, so it needs no lock. Calls that got no client are skipped
// because they were never counted.
ULONG cModemHWCard::OwnCalls() const {
    ULONG n = 0;
    for (const ClientCall* c = t_InnermostCall; c != nullptr; c = c->m_Outer)
        if (&c->m_Card == this && c->m_Client != nullptr) ++n;
    return n;
}

void cModemHWCard::UnbindClient(bool abort) {
    const ULONG_PTR me = mirel::kernel::CurrentThreadToken();
    const ULONG own = OwnCalls();
    KIRQL old;
    KeAcquireSpinLock(&m_ClientLock, &old);
    ModemClient* client = Client;
    if (client == nullptr) {
        KeReleaseSpinLock(&m_ClientLock, old);
        return;
    }
    if (m_ClientUnbinding) {
        // Another close or abort runs it down. Made from inside that one, or
        // from inside a call it waits for, this one leaves it to finish; the
        // client may free itself as soon as this returns, so that one calls
        // nothing of it any more. Otherwise the client is gone when this
        // returns, too.
        if (m_ClientUnbinder != me && own == 0) {
            KeReleaseSpinLock(&m_ClientLock, old);
            KeWaitForSingleObject(&m_ClientUnbound, Executive, KernelMode, FALSE, nullptr);
            return;
        }
        m_ClientLetGo = true;
        if (m_ClientUnbinder != me) {
            // Made from inside a call the other one waits for: other threads'
            // calls may still run in the client, so this returns once they
            // have ended (all but those of the unbinder and of the threads
            // closing this way, which wait for nobody's close).
            m_ClientCallsLetGo += own;
            // The event is cleared under the lock before each wait, so a call that ends after the
            // lock is released still wakes this thread. The count decides; the event only prompts
            // another look at it.
            while (m_ClientCalls > m_ClientCallsKept + m_ClientCallsLetGo) {
                KeClearEvent(&m_OtherCallsEnded);
                KeReleaseSpinLock(&m_ClientLock, old);
                KeWaitForSingleObject(&m_OtherCallsEnded, Executive, KernelMode, FALSE, nullptr);
                KeAcquireSpinLock(&m_ClientLock, &old);
            }
            m_ClientCallsLetGo -= own;
        }
        KeReleaseSpinLock(&m_ClientLock, old);
        return;
    }
    // From here new ClientCalls get no client, so the count can only fall. A thread closing from
    // inside 1 of 3 calls keeps 1 and waits for the other 2; when there are no others it skips the
    // wait.
    m_ClientUnbinding = true;
    m_ClientUnbinder = me;
    m_ClientCallsKept = own;
    KeClearEvent(&m_ClientUnbound);
    const bool wait = m_ClientCalls > own;
    if (wait) KeClearEvent(&m_ClientCallsEnded);
    KeReleaseSpinLock(&m_ClientLock, old);
    if (wait) KeWaitForSingleObject(&m_ClientCallsEnded, Executive, KernelMode, FALSE, nullptr);
    KeAcquireSpinLock(&m_ClientLock, &old);
    // A close made from inside a call during the wait may have let the client free itself, so the
    // flag is read after the wait and the abort call is then skipped.
    const bool tell = abort && !m_ClientLetGo;
    KeReleaseSpinLock(&m_ClientLock, old);
    if (tell) {
        // Called without the lock, since the client may close from inside its abort and that close
        // takes the lock.
        client->Abort();
        TRACE_CH(m_Trace, 0, "JXADVXD: Abort modem support.");
    }
    KeAcquireSpinLock(&m_ClientLock, &old);
    Client = nullptr;
    m_ClientUnbinding = false;
    m_ClientUnbinder = 0;
    m_ClientCallsKept = 0;
    m_ClientLetGo = false;
    KeSetEvent(&m_ClientUnbound, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_ClientLock, old);
}

ULONG cModemHWCard::AbortClient() {
    UnbindClient(true);
    return 1;
}

ULONG cModemHWCard::Open(ModemClient* client, ModemClientInterface** out) {
    KIRQL old;
    // Test and claim share one hold of the lock, so of two clients opening at once only one gets
    // the card. Client stays set through a rundown, so an Open during it is answered as busy.
    KeAcquireSpinLock(&m_ClientLock, &old);
    const bool busy = Client != nullptr;
    if (!busy) Client = client;
    KeReleaseSpinLock(&m_ClientLock, old);
    if (busy) {
        if (out != nullptr) *out = nullptr;
        return kModemClientBusy;
    }
    if (out != nullptr) *out = this;
    return 0;
}

void cModemHWCard::DumpVariables(int key) {
    if (key == 0) {
        TRACE_CH(m_Trace, 0, "[V]ariables");
    } else if (key == 'V' || key == 'v') {
        TRACE_CH(m_Trace, 0, "HookOn = %ld, RingEn = %ld, CID = %ld", static_cast<long>(HookOn),
                 static_cast<long>(RingEn), static_cast<long>(CID));
        TRACE_CH(m_Trace, 0, "Client = %lX, Enabled = %ld, HS support %ld",
                 static_cast<unsigned long>(reinterpret_cast<uintptr_t>(Client.load())),
                 static_cast<long>(Enabled), static_cast<long>(HSSupport));
        TRACE_CH(m_Trace, 0, "SpeakerVolume %ld", static_cast<long>(SpeakerVolume));
    }
}

ULONG cModemHWCard::SetSpeakerVolume(LONG v) {
    // Clamps to the range 0 to 3: 7 is stored as 3, and 0xFFFFFFFF arriving through SetProp
    // becomes -1 and is stored as 0.
    SpeakerVolume = v < 0 ? 0 : v > 3 ? 3 : static_cast<ULONG>(v);
    return 1;
}

ULONG cModemHWCard::OnStart(ModemStartBlock* block) {
    // The 2-byte flag wins when both are set. A capturePTC of 80 with neither flag gives the clock
    // 80 * 4 = 320 bytes.
    const ULONG bytes = (block->flags & kStartFlag2Bytes)   ? 2
                        : (block->flags & kStartFlag8Bytes) ? 8
                                                            : 4;
    clock.Init(m_Trace, block->captureBufferSize, block->capturePTC * bytes);
    return 1;
}

ULONG cModemHWCard::OnDigitPulseDialing(LONG digit) {
    pulseDigitActive = digit != -1 ? 1 : 0;
    return 0;
}

ULONG cModemHWCard::NotifyClient(ULONG value) {
    const ClientCall call(*this);
    return call.Get() != nullptr ? call.Get()->Notify(value, 2) : 0;
}

ULONG cModemHWCard::SetProp(ULONG id, ULONG value) {
    switch (id) {
        case 1:
            return EnableRing(value);
        case 2:
            return SetHookOn(value);
        case 3:
            return EnableCID(value);
        case 6:
            return SetSpeakerVolume(static_cast<LONG>(value));
        case 8:
            return SetModemAttenuation(value);
        case 10:
            return SetModemInputGain(value);
        case 17:
            return SetProperty17(value);
        case 19:
            return SetProperty19(value);
        case 20:
            return SetProperty20(value);
        case 23:
            return (property23 = value), 1;
        case 46:
            return (HSSupport = value), 1;
        case 57:
            return (property57 = value), 1;
        case 28:
            return SetProperty28(value);
        case 34:
            return OnDigitPulseDialing(static_cast<LONG>(value));
        case 56:
            return SetProperty56(value);
        case 87:
            SpecificHardwareBitmask = value;
            TRACE_CH(m_Trace, 1, "SpecificHardwareBitmask %lXh", static_cast<unsigned long>(value));
            return 1;
        case 88:
            return (orFlags |= value), 1;
        case 125:
            return SetHookHxCidState(value);
        default:
            return 0;
    }
}

ULONG cModemHWCard::GetProp(ULONG id) {
    switch (id) {
        case 1:
            return RingEn;
        case 2:
            return HookOn;
        case 3:
            return CID;
        case 4:
            return clock.blockSize / 2;
        case 6:
            return SpeakerVolume;
        case 15:
            return 0x106;
        case 23:
            return 2;
        case 25:
            return GetProperty25();
        case 26:
            return creationValue;
        case 28:
            return property28;
        case 30:
            return static_cast<ULONG>(reinterpret_cast<uintptr_t>(Client.load()));
        case 46:
            return HSSupport;
        case 57:
            return property57;
        case 88:
            return orFlags;
        case 125:
            // Bit 31 is set in every answer: the initial state gives 0x80000000, and CID at 1 with
            // HookOn at 0 gives 0x80000018.
            return 0x80000000u | (CID == 1 ? 0x10u : 0u) | (HookOn != 1 ? 0x8u : 0u);
        case 133:
            return static_cast<ULONG>(GetProperty133());
        default:
            return 0;
    }
}

ULONG cModemHWCard::Start(ModemStartBlock* block) {
    PVOID in = nullptr;
    PVOID out = nullptr;
    ULONG inSize = 0;
    ULONG outSize = 0;
    if (!GetTransferBuffers(&in, &inSize, &out, &outSize)) return kModemRefused;
    ULONG status = 0;
    if (GetProp(0) & 0x4000) {
        block->captureBufferSize = inSize;
        block->playbackBufferSize = outSize;
    } else {
        const ULONG capture = 4 * block->capturePTC;
        const ULONG playback = 4 * (block->captureRate == block->playbackRate ? block->capturePTC
                                                                              : block->playbackPTC);
        // Keeps whole blocks only: a capturePTC of 80 makes 320-byte blocks, so a 2000-byte buffer
        // is cut to 1920. A zero PTC gives size 0 instead of a division by zero, and the start
        // then ends with status 1.
        block->captureBufferSize = capture ? inSize - inSize % capture : 0;
        block->playbackBufferSize = playback ? outSize - outSize % playback : 0;
    }
    block->playbackBuffer = out;
    block->captureBuffer = in;
    if (block->captureBufferSize != 0 && block->playbackBufferSize != 0 && OnStart(block)) {
        bool refused = false;
        {
            // The scope ends the client call before the card enables or undoes anything, so a
            // close on another thread does not wait for that work. Without a client the start goes
            // ahead.
            const ClientCall call(*this);
            refused = call.Get() != nullptr && call.Get()->OnStart(block) != 0;
        }
        if (refused) {
            OnStartRefused();
            status = 1;
        } else {
            EnableStarted(block);
        }
    } else {
        status = 1;
    }
    return status;
}

// Shares OnStartRefused with a refused start, so an override must cope with running after Disable
// as well as when this start never enabled the transfer.
ULONG cModemHWCard::Stop() {
    Disable();
    OnStartRefused();
    return 0;
}
