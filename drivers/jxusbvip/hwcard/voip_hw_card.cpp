/*
 * Ties the USB adapter's card together: it owns the state machine wrapper and the ring detector,
 * answers property requests, runs the settings loads and keeps the list of audio streams. Client
 * requests pass through to the I/O handler, and messages for the programs return through the
 * callback stored in HWCard. The streams share one spin lock and are reference counted: the list
 * holds one reference, and each lookup or walk adds its own. Whoever drops the last reference
 * deletes the stream after releasing the lock, so each successful FindStream needs a matching
 * ReleaseStream.
 */
#include "drivers/jxusbvip/hwcard/voip_hw_card.h"

#include <cstring>

#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"
#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "drivers/jxusbvip/hwcard/voip_registry_reader.h"

namespace {

// The properties that make up property 11, bit n for property n.
constexpr ULONG kMaskedProperties[] = {0, 1, 2, 3, 5, 6, 7, 8, 9};

}  // namespace

cVoIPHWCard::cVoIPHWCard(SmCreateFn create) {
    InitializeListHead(&m_Streams);
    KeInitializeSpinLock(&m_StreamLock);
    KeInitializeMutex(&m_SettingsLoadLock, 0);
    // The wipe has to come before the assignments below, which it would otherwise undo. Fields
    // that nobody sets afterwards stay zero or null.
    std::memset(&HWCard, 0, sizeof HWCard);
    RingLatched = 0;
    InRing = 0;
    // These two belong together: the callback receives the context as its first argument and finds
    // the card's own I/O handler through it.
    HWCard.pfnCallbackToAgent = &VoipIoHandler::NotifyVoipAppLayer;
    HWCard.pIoContext = &m_IoHandler;
    HWCard_FillCallbacks(&HWCard);
    HWCard.pHWContext = HWCard_Context(this);
    HWCard.bDisableSwapDetection = 0;
    HWCard.bEnableCallRecorder = 1;
    pRingDetector = new VoIPRingDetector;
    pWrapper = new VoIPSMWrapper(create);
    m_IoHandler.SetHWCard(this);
    HWCard.dwCaps = kHwCapsUsbAdapter;
    m_Registry = VoipCardRegistryFields{};
    // All bits set means both wake events start out suppressed, so their two properties read 0
    // until SetWakeUpState clears a bit.
    wakeFlags = 0xFFFF;
    property9 = 0;
}

cVoIPHWCard::~cVoIPHWCard() {
    delete pRingDetector;
    pRingDetector = nullptr;
    if (pWrapper != nullptr) {
        // The handler must let go of the wrapper first; otherwise a request could still reach the
        // state machine while it is cleaned up and deleted.
        m_IoHandler.RegisterStateMachine(nullptr);
        pWrapper->Cleanup();
        delete pWrapper;
        pWrapper = nullptr;
    }
    // Takes one stream off the list per round, so that the lock is released before each delete.
    // The loop ends on the round that finds the list empty.
    for (;;) {
        VoIPStream* s = nullptr;
        KIRQL old;
        KeAcquireSpinLock(&m_StreamLock, &old);
        if (!IsListEmpty(&m_Streams)) {
            s = CONTAINING_RECORD(RemoveHeadList(&m_Streams), VoIPStreamLink, Entry)->Stream;
            // Removing the entry gave up the list's reference. If others remain, s becomes null
            // and the delete below does nothing.
            if (!DropLocked(s)) s = nullptr;  // a holder frees it
        } else {
            KeReleaseSpinLock(&m_StreamLock, old);
            break;
        }
        KeReleaseSpinLock(&m_StreamLock, old);
        delete s;
    }
}

// ---- Properties ----

ULONG cVoIPHWCard::GetProperty(ULONG id) {
    switch (id) {
        case kHwPropIvrPermitted:
        case kHwPropHoldVoipForPstnCalls:
        case kHwPropHoldVoipForPstnHoldOrWaiting:
        case kHwPropConferenceSplit:
            return 1;
        // The "available" pair asks whether the hardware can wake the machine, while the next pair
        // reports whether the user's setting allows it. The two can differ.
        case kHwPropWakeOnRingAvailable:
            return IsWakeUpEventEnabled(kWakeOnRing);
        case kHwPropWakeOnOffHookAvailable:
            return IsWakeUpEventEnabled(kWakeOnOffHook);
        case kHwPropWakeOnRing:
            // The flag has the inverse sense of the property: a set bit means suppressed and reads
            // as 0.
            return (wakeFlags & kWakeFlagRingSuppressed) == 0 ? 1 : 0;
        case kHwPropWakeOnOffHook:
            return (wakeFlags & kWakeFlagOffHookSuppressed) == 0 ? 1 : 0;
        case kHwPropFlag9:
            return property9;
        case kHwPropCaps:
            return HWCard.dwCaps;
        // Builds the mask by asking this method for each listed property. The mask's own id is not
        // in the list, so the recursion goes one level deep. If only properties 5 and 9 were
        // nonzero, the result would be 0x20 | 0x200 = 0x220.
        case kHwPropMask: {
            ULONG mask = 0;
            for (ULONG n : kMaskedProperties)
                if (GetProperty(n) != 0) mask |= 1u << n;
            return mask;
        }
        default:
            return 0;
    }
}

ULONG cVoIPHWCard::SetProperty(ULONG id, ULONG value) {
    TRACE_CH(g_CardChannel, 0, "SetProperty(type - %d, value - 0x%x)", static_cast<int>(id),
             static_cast<unsigned>(value));
    switch (id) {
        case kHwPropWakeOnRing:
        case kHwPropWakeOnOffHook: {
            const ULONG type = id == kHwPropWakeOnRing ? kWakeOnRing : kWakeOnOffHook;
            // The stored flag changes first, and an event the card does not support ends here with
            // 0. After that the result is that of EnableWakeUpEvent or DisableWakeUpEvent, not of
            // the flag change.
            if (!SetWakeUpState(type, value != 0)) return 0;
            return value != 0 ? EnableWakeUpEvent(type, 7) : DisableWakeUpEvent(type, 7);
        }
        case kHwPropFlag9:
            // Any nonzero value is stored as 1, so writing 5 reads back as 1 and sets a single bit
            // in the mask.
            property9 = value != 0 ? 1 : 0;
            return 1;
        default:
            return 0;
    }
}

void cVoIPHWCard::PrintSoftwareVersion() {
    TRACE_CH(g_CardChannel, 0, "SOFTWARE VERSION: %s\n", m_Registry.softwareVersion);
}

// ---- Wake events ----

ULONG cVoIPHWCard::IsWakeUpEventSuppressed(ULONG) {
    // With this answer, IsWakeUpEventEnabled depends on the capability bits alone. The user's own
    // suppression lives in wakeFlags and is not consulted here.
    return 0;
}

ULONG cVoIPHWCard::EnableWakeUpEvent(ULONG, ULONG) {
    TRACE_CH(g_CardChannel, 0, "Empty enabling WakeUp Event");
    return 0;
}

ULONG cVoIPHWCard::DisableWakeUpEvent(ULONG, ULONG) {
    TRACE_CH(g_CardChannel, 0, "Empty disabling WakeUp Event");
    return 0;
}

// Translates the event type to its capability bit in dwCaps. A type that is neither of the two
// counts as not enabled.
ULONG cVoIPHWCard::IsWakeUpEventEnabled(ULONG type) {
    ULONG cap;
    if (type == kWakeOnRing)
        cap = kHwCapWakeOnRing;
    else if (type == kWakeOnOffHook)
        cap = kHwCapWakeOnOffHook;
    else
        return 0;
    return (HWCard.dwCaps & cap) != 0 && IsWakeUpEventSuppressed(type) == 0 ? 1 : 0;
}

BOOLEAN cVoIPHWCard::SetWakeUpState(ULONG type, bool enable) {
    if (type != kWakeOnRing && type != kWakeOnOffHook) return FALSE;
    const bool ring = type == kWakeOnRing;
    const char* name = ring ? "WOR" : "WOOH";
    // Support is checked before the flag is touched, so a refused call leaves the earlier state in
    // place.
    if (!IsWakeUpEventEnabled(type)) {
        TRACE_CH(g_CardChannel, 0, "%s is not SUPPORTED. Could not set the state", name);
        return FALSE;
    }
    const USHORT bit = ring ? kWakeFlagRingSuppressed : kWakeFlagOffHookSuppressed;
    // Enabling clears the event's bit and suppressing sets it; the other event's bit is kept. The
    // cast is needed because the bit operations are carried out in int.
    wakeFlags = static_cast<USHORT>(enable ? (wakeFlags & ~bit) : (wakeFlags | bit));
    TRACE_CH(g_CardChannel, 0, "%s is %s", name, enable ? "enable" : "suppressed");
    return TRUE;
}

// ---- Settings ----

void cVoIPHWCard::RunSettingsLoad(SettingsLoad load, PCUNICODE_STRING root) {
    VoipSettingsTarget target;
    target.wrapper = pWrapper;
    target.card = this;
    target.fields = &m_Registry;
    // Lets one load run at a time, full or partial, since both write the same fields and the same
    // wrapper. The wait has no timeout and may block, so the caller must run at an IRQL where
    // waiting is allowed, not at dispatch level.
    KeWaitForMutexObject(&m_SettingsLoadLock, Executive, KernelMode, FALSE, nullptr);
    load(target, root, nullptr);
    KeReleaseMutex(&m_SettingsLoadLock, FALSE);
}

void cVoIPHWCard::LoadRegistryVoipParams(PCUNICODE_STRING root) {
    // The leading :: picks the free function. Without it the name would mean this method, which
    // does not fit the SettingsLoad type.
    RunSettingsLoad(&::LoadRegistryVoipParams, root);
}

void cVoIPHWCard::PartialyLoadRegistryVoipParams(PCUNICODE_STRING root) {
    RunSettingsLoad(&::PartialyLoadRegistryVoipParams, root);
}

// Returns 0 for a missing key, an unreadable value or a lack of memory, so the caller cannot tell
// these from a stored 0.
ULONG cVoIPHWCard::ReadGeneralDword(PCUNICODE_STRING root, const char* name, const char* label) {
    ULONG result = 0;
    // The path buffer comes from the pool because kernel stacks are small. The size is counted in
    // characters, hence the factor for the bytes.
    auto* path = static_cast<WCHAR*>(SDAllocMemory(kVoipPathChars * sizeof(WCHAR)));
    if (path == nullptr) return 0;
    VoipRegKey key;
    if (key.OpenBelow(root, "Config\\General", path, kVoipPathChars)) {
        ULONG value = 0;
        NTSTATUS status;
        if (key.ReadDword(name, &value, &status) == VoipRegResult::kOk) {
            result = value;
            TRACE_CH(g_CardChannel, 0, "%s - %d", label, static_cast<int>(result));
        }
    }
    SDFreeMemory(path);
    return result;
}

ULONG cVoIPHWCard::DisableSwapDetection(PCUNICODE_STRING root) {
    return ReadGeneralDword(root, "DisableSwapDetection",
                            "HKEY_VIP_GONFIG_GENERAL_DISABLE_SWAP_DETECTOR");
}

ULONG cVoIPHWCard::EnableCallRecorder(PCUNICODE_STRING root) {
    return ReadGeneralDword(root, "EnableCallRecorder",
                            "HKEY_VIP_GONFIG_GENERAL_ENABLE_CALL_RECORDER");
}

// TRUE means that all four values were read. They are stored as they come: if the third fails,
// ButtonPresent and LedPresent already hold new values while the two blink times keep their old
// ones, so the caller should set defaults first.
BOOLEAN cVoIPHWCard::LoadRecordButtonSettings(PCUNICODE_STRING root,
                                              VoipRecordButtonSettings* out) {
    if (out == nullptr) return FALSE;
    struct Value {
        const char* name;
        const char* label;
        ULONG* slot;
    };
    const Value values[] = {
        {"RecordButtonIsImplemented", "HKEY_VIP_GONFIG_GENERAL_REC_BUTTON", &out->ButtonPresent},
        {"RecordLedIsImplemented", "HKEY_VIP_GONFIG_GENERAL_REC_LED", &out->LedPresent},
        {"RecordLedBlinkOninMS", "HKEY_VIP_GONFIG_GENERAL_REC_LED_BLINK_ON", &out->BlinkOnMs},
        {"RecordLedBlinkOffinMS", "HKEY_VIP_GONFIG_GENERAL_REC_LED_BLINK_OFF", &out->BlinkOffMs},
    };
    auto* path = static_cast<WCHAR*>(SDAllocMemory(kVoipPathChars * sizeof(WCHAR)));
    if (path == nullptr) return FALSE;
    BOOLEAN all = FALSE;
    VoipRegKey key;
    if (key.OpenBelow(root, "Config\\General", path, kVoipPathChars)) {
        all = TRUE;
        for (const Value& v : values) {
            ULONG value = 0;
            NTSTATUS status = STATUS_SUCCESS;
            if (key.ReadDword(v.name, &value, &status) != VoipRegResult::kOk) {
                TRACE_CH(g_CardChannel, 0, "Could not read %s(%lx)", v.label,
                         static_cast<unsigned long>(status));
                all = FALSE;
                // The first value that cannot be read ends the loop; later ones are not tried.
                break;
            }
            *v.slot = value;
            TRACE_CH(g_CardChannel, 0, "%s - %ld", v.label, static_cast<long>(value));
        }
    }
    SDFreeMemory(path);
    return all;
}

NTSTATUS cVoIPHWCard::HandleIoQuery(UCHAR* buffer, ULONG length, const VoipRequester& who) {
    return m_IoHandler.HandleCardIoQuery(buffer, length, who);
}

// ---- Ring ----

void cVoIPHWCard::OnRingEdge(ULONG edge) {
    if (pRingDetector == nullptr) return;
    switch (pRingDetector->Process(edge != 0)) {
        case VoIPRingDetector::kIdle:
            InRing = 0;
            break;
        case VoIPRingDetector::kActive:
            InRing = 1;
            TRACE_CH(g_CardChannel, 3, "InRing");
            break;
        // Any result other than idle or active counts as a completed ring. It is latched, and the
        // state machine is told. The latch outlasts the ring: a later idle result clears InRing
        // but not RingLatched.
        default:
            InRing = 1;
            RingLatched = 1;
            if (pWrapper != nullptr) pWrapper->RingDetected();
            break;
    }
}

// ---- Streams ----

VoIPStream* cVoIPHWCard::FindLocked(ULONG_PTR streamId) {
    // The caller must hold m_StreamLock. The list is circular, so the walk ends on returning to
    // the head. The entry sits in a small link record that points to its stream, hence the extra
    // step through Stream.
    for (PLIST_ENTRY e = m_Streams.Flink; e != &m_Streams; e = e->Flink) {
        VoIPStream* s = CONTAINING_RECORD(e, VoIPStreamLink, Entry)->Stream;
        if (s->m_StreamID == streamId) return s;
    }
    return nullptr;
}

bool cVoIPHWCard::DropLocked(VoIPStream* stream) {
    // Needs m_StreamLock held. It reports the last reference instead of deleting, so that the
    // caller can release the lock before freeing the stream.
    return --stream->m_References == 0;
}

VoIPStream* cVoIPHWCard::FindStream(ULONG_PTR streamId) {
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    VoIPStream* s = FindLocked(streamId);
    // The reference is taken under the same lock hold as the lookup. In a gap between the two,
    // CloseStream could free the stream.
    if (s != nullptr) ++s->m_References;
    KeReleaseSpinLock(&m_StreamLock, old);
    return s;
}

void cVoIPHWCard::ReleaseStream(VoIPStream* stream) {
    if (stream == nullptr) return;
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    const bool last = DropLocked(stream);
    KeReleaseSpinLock(&m_StreamLock, old);
    // Nobody else can reach the stream now: its count is zero and the list's reference is gone, so
    // no lock is needed.
    if (last) delete stream;
}

ULONG cVoIPHWCard::StreamCount() {
    ULONG n = 0;
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    for (PLIST_ENTRY e = m_Streams.Flink; e != &m_Streams; e = e->Flink) ++n;
    KeReleaseSpinLock(&m_StreamLock, old);
    return n;
}

ULONG cVoIPHWCard::OpenStream(ULONG, ULONG_PTR streamId, ULONG sampleRate, ULONG playback,
                              ULONG is16bit, ULONG stereo, AudioStreamNotify notification,
                              PVOID context) {
    TRACE_CH(g_CardChannel, 0,
             "OpenStream(StreamID =%x, dwSampleRate = %d, bPlayback = %d, b16bit = %d, bStereo = "
             "%d,pContext  = %x)",
             static_cast<unsigned>(streamId), static_cast<int>(sampleRate),
             static_cast<int>(playback), static_cast<int>(is16bit), static_cast<int>(stereo),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
    VoIPStream* existing = FindStream(streamId);
    // Opening an id that is already open succeeds and changes nothing: the first stream keeps its
    // format, callback and context. The lookup's reference has to be given back here.
    if (existing != nullptr) {
        ReleaseStream(existing);
        return 0;
    }
    VoIPStream* s = NewStream();
    if (s == nullptr) {
        TRACE_CH(g_CardChannel, 0, "ERROR: no memory for the stream");
        return static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
    }
    s->m_StreamID = streamId;
    s->m_dwSampleRate = sampleRate;
    s->m_bPlayback = playback;
    s->m_b16bit = is16bit;
    s->m_bStereo = stereo;
    s->m_pNotification = notification;
    s->m_pContext = context;
    s->m_dwHWSampleRate = HWCard.dwHWSampleRate;
    // This one reference belongs to the list and is given up by CloseStream or the destructor. The
    // caller of OpenStream gets none.
    s->m_References = 1;
    if (s->trace.On(0)) {
        s->trace.Print("==================================");
        s->trace.Print("Stream created with following parameters:");
        s->trace.Print("m_StreamID = %x", static_cast<unsigned>(s->m_StreamID));
        s->trace.Print("m_dwSampleRate = %d", static_cast<int>(s->m_dwSampleRate));
        s->trace.Print("m_bPlayback = %d", static_cast<int>(s->m_bPlayback));
        s->trace.Print("m_b16bit = %d", static_cast<int>(s->m_b16bit));
        s->trace.Print("m_bStereo = %d", static_cast<int>(s->m_bStereo));
        s->trace.Print("m_dwHWSampleRate = %d", static_cast<int>(s->m_dwHWSampleRate));
        s->trace.Print("==================================");
    }
    // Another open of the same key may have come in meanwhile: the first stays.
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    // The lookup is repeated because the lock was free during the allocation. Check and insertion
    // share one lock hold, so an id cannot enter the list twice. A stream that lost this race was
    // never visible to others and can be deleted directly.
    const bool taken = FindLocked(streamId) != nullptr;
    if (!taken) InsertTailList(&m_Streams, &s->links.Entry);
    KeReleaseSpinLock(&m_StreamLock, old);
    if (taken) delete s;
    return 0;
}

ULONG cVoIPHWCard::SetStreamFormat(ULONG unitId, ULONG_PTR streamId, ULONG sampleRate,
                                   ULONG playback, ULONG is16bit, ULONG stereo) {
    TRACE_CH(g_CardChannel, 0,
             "SetStreamFormat(unitID = %x, StreamID =%x, dwSampleRate = %d, bPlayback = %d, "
             "b16bit = %d, bStereo = %d)",
             static_cast<unsigned>(unitId), static_cast<unsigned>(streamId),
             static_cast<int>(sampleRate), static_cast<int>(playback), static_cast<int>(is16bit),
             static_cast<int>(stereo));
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    // The fields change together under the lock. An unknown id is no error: nothing is stored, but
    // the format still goes on to the state machine.
    if (VoIPStream* s = FindLocked(streamId)) {
        s->m_dwSampleRate = sampleRate;
        s->m_bPlayback = playback;
        s->m_b16bit = is16bit;
        s->m_bStereo = stereo;
        s->m_Reserved1 = 0;
    }
    KeReleaseSpinLock(&m_StreamLock, old);
    // Called after the lock is released, so the state machine does not run at the raised IRQL and
    // may use the stream methods itself.
    if (pWrapper != nullptr)
        pWrapper->SetStreamFormat(unitId, static_cast<ULONG>(streamId), sampleRate, playback);
    return 0;
}

ULONG cVoIPHWCard::SetStreamNotificationInterval(ULONG, ULONG_PTR streamId, ULONG ms) {
    TRACE_CH(g_CardChannel, 0, "SetStreamNotificationInterval(StreamID =%x, dwInterval = %d",
             static_cast<unsigned>(streamId), static_cast<int>(ms));
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    if (VoIPStream* s = FindLocked(streamId)) s->m_NotificationInterval = ms;
    KeReleaseSpinLock(&m_StreamLock, old);
    return 0;
}

ULONG cVoIPHWCard::CloseStream(ULONG, ULONG_PTR streamId) {
    TRACE_CH(g_CardChannel, 0, "CloseStream(%x)", static_cast<unsigned>(streamId));
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    VoIPStream* s = FindLocked(streamId);
    bool last = false;
    if (s != nullptr) {
        RemoveEntryList(&s->links.Entry);
        // Makes the entry point at itself, which is how NotifyRunningStreams notices that the
        // stream it holds was closed. If that walk still has a reference, last is false and the
        // walk frees the stream.
        InitializeListHead(&s->links.Entry);
        last = DropLocked(s);
    }
    KeReleaseSpinLock(&m_StreamLock, old);
    if (last) delete s;
    return 0;
}

void cVoIPHWCard::NotifyRunningStreams() {
    KIRQL old;
    KeAcquireSpinLock(&m_StreamLock, &old);
    PLIST_ENTRY e = m_Streams.Flink;
    VoIPStream* held = nullptr;
    while (e != &m_Streams) {
        VoIPStream* s = CONTAINING_RECORD(e, VoIPStreamLink, Entry)->Stream;
        // Keeps the stream, and with it the links needed for the next step, alive while the lock
        // is open for the callback.
        ++s->m_References;
        // Callback and context are copied under the lock. A stream that is not running yields null
        // and is passed over, yet it still takes part in the walk.
        const AudioStreamNotify notify =
            s->m_State == kAudioStreamRun ? s->m_pNotification : nullptr;
        const PVOID context = s->m_pContext;
        KeReleaseSpinLock(&m_StreamLock, old);
        // Gives up the previous stream, and only now, because ReleaseStream takes the lock itself.
        // With streams A and B, A is held through its own callback and the step to B, then
        // released before B's callback.
        if (held != nullptr) ReleaseStream(held);
        held = s;
        // Runs without the lock, since a callback that opens or closes a stream takes the same
        // spin lock, which the same thread must not acquire twice.
        if (notify != nullptr) notify(context);
        KeAcquireSpinLock(&m_StreamLock, &old);
        // A stream closed meanwhile was unlinked: its links point at itself,
        // so the walk ends; streams after it are notified at the next tick.
        e = s->links.Entry.Flink;
        if (e == &s->links.Entry) break;
    }
    KeReleaseSpinLock(&m_StreamLock, old);
    // Releases the stream of the last round. It is null if the list was empty from the start.
    if (held != nullptr) ReleaseStream(held);
}

ULONG cVoIPHWCard::SendRecord(const char* channel, const void* data, ULONG length) {
    return static_cast<ULONG>(RecAgentSend(channel, data, length));
}
