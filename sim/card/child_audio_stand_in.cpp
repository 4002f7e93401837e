/*
 * Stands in for the audio side of the adapter: it answers the Plug and Play requests that make the
 * child device visible, then serves the stream calls of the audio driver. Streams live in a fixed
 * table guarded by lock_, where an id of 0 marks a free entry. Opening fills an entry,
 * SetStreamState sets it running, and AfterTick then calls its notification; sample data and
 * playback start or stop go to the wrapper, positions come from the card. Wrapper calls and
 * notifications are made with the lock released.
 */
#include "sim/card/child_audio_stand_in.h"

#include <cstring>

#include "drivers/jxusbvip/hwcard/rec_agent_link.h"
#include "platform/kernel/pool.h"

namespace mirel::sim {

NTSTATUS ChildAudioStandIn::AnswerQueryInterface(PIRP irp) {
    const BusInterfaceAnswer answer{
        "BasicUsbDevice::OnQueryInterface", this, nullptr, nullptr, this, true, nullptr};
    return AnswerBusInterfaceQuery(irp, answer, g_CardChannel);
}

namespace {

constexpr ULONG kPnpTag = PoolTag("JxBs");

// A pool copy of count wide characters (nulls included) for an answer the
// PnP manager frees.
ULONG_PTR PoolText(const char16_t* text, size_t count) {
    auto* copy =
        static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, count * sizeof(WCHAR), kPnpTag));
    if (copy == nullptr) return 0;
    std::memcpy(copy, text, count * sizeof(WCHAR));
    return reinterpret_cast<ULONG_PTR>(copy);
}

size_t Length(const char16_t* text) {
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

}  // namespace

NTSTATUS ChildAudioStandIn::AnswerChildPnp(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Starting from the values already in the request lets an unhandled query complete with its
    // status unchanged.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    if (PnpIsStateChange(stack->MinorFunction))
        return mirel::kernel::CompleteIrp(irp, STATUS_SUCCESS, information);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            const auto type = static_cast<BUS_QUERY_ID_TYPE>(PnpParameters::Arg(stack, 0));
            if (type == BusQueryDeviceID || type == BusQueryHardwareIDs) {
                // The id followed by an empty string.
                const size_t n = Length(kChildAudioHardwareId);
                // The zeroed block supplies both closing nulls, so the id may have at most 62
                // characters. Hardware IDs are a list ended by an empty string; a reader of the
                // device ID stops at the first null, so one block serves both queries.
                char16_t block[64] = {};
                std::memcpy(block, kChildAudioHardwareId, n * sizeof(char16_t));
                information = PoolText(block, n + 2);
            } else if (type == BusQueryInstanceID) {
                // Two digits and the closing null.
                information = PoolText(u"00", 3);
            } else {
                break;
            }
            status = information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        case IRP_MN_QUERY_DEVICE_TEXT:
            if (static_cast<DEVICE_TEXT_TYPE>(PnpParameters::Arg(stack, 0)) ==
                DeviceTextDescription) {
                static constexpr char16_t kText[] = u"VoIP Audio Device";
                information = PoolText(kText, Length(kText) + 1);
                status = information != 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
            }
            break;
        case IRP_MN_QUERY_CAPABILITIES: {
            auto* caps = static_cast<DEVICE_CAPABILITIES*>(stack->Parameters.Others.Argument1);
            if (caps != nullptr) {
                caps->Removable = 1;
                // Tells the PnP manager that the device may vanish without being stopped first, so
                // no warning is shown to the user.
                caps->SurpriseRemovalOK = 1;
                caps->Address = 0;
                caps->UINumber = 0;
            }
            status = STATUS_SUCCESS;
            break;
        }
        default:
            break;
    }
    return mirel::kernel::CompleteIrp(irp, status, information);
}

// Builds a list one entry longer and swaps it in: with 2 devices already reported, child lands at
// index 2 and Count becomes 3. With no list yet, child is the only entry.
NTSTATUS ChildAudioStandIn::ReportChild(PIRP irp, PDEVICE_OBJECT child) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (static_cast<DEVICE_RELATION_TYPE>(PnpParameters::Arg(stack, 0)) != BusRelations)
        return irp->IoStatus.Status;
    auto* old = reinterpret_cast<DEVICE_RELATIONS*>(irp->IoStatus.Information);
    const ULONG n = old != nullptr ? old->Count : 0;
    auto* list = static_cast<DEVICE_RELATIONS*>(
        ExAllocatePoolWithTag(PagedPool, DeviceRelationsSize(n + 1), kPnpTag));
    // On failure the request still holds the old list, untouched.
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < n; ++i) list->Objects[i] = old->Objects[i];
    list->Objects[n] = child;
    list->Count = n + 1;
    // The old list is freed only after its entries are copied; the new one now belongs to the
    // request.
    if (old != nullptr) ExFreePool(old);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(list);
    return STATUS_SUCCESS;
}

// Callbacks are gathered under the lock and called after its release. A callback may well ask for
// the position, and GetPosition takes the same spin lock, which would deadlock if it were still
// held here.
void ChildAudioStandIn::AfterTick() {
    struct Call {
        AudioStreamNotify notify;
        PVOID context;
    } calls[kStreams];
    int n = 0;
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    for (const Stream& s : streams_)
        if (s.id != 0 && s.state == kAudioStreamRun && s.notify != nullptr)
            calls[n++] = {s.notify, s.context};
    KeReleaseSpinLock(&lock_, old);
    for (int i = 0; i < n; ++i) calls[i].notify(calls[i].context);
}

// The caller holds lock_ and must not use the pointer after releasing it. Id 0 is never found,
// since it would match the free entries.
ChildAudioStandIn::Stream* ChildAudioStandIn::Find(ULONG_PTR stream_id) {
    for (Stream& s : streams_)
        if (s.id == stream_id && stream_id != 0) return &s;
    return nullptr;
}

ULONG ChildAudioStandIn::HardwarePosition(bool playback) const {
    return playback ? card_.PlaybackPosition() : card_.CapturePosition();
}

// The buffer must hold count bytes. It is cleared first because the wrapper may leave it alone.
ULONG ChildAudioStandIn::CaptureData(ULONG id, PVOID buffer, ULONG count) {
    // Silence unless a state machine fills the buffer.
    std::memset(buffer, 0, count);
    wrapper_.CaptureData(id, buffer, count);
    return 0;
}

ULONG ChildAudioStandIn::PlaybackData(ULONG id, PVOID buffer, ULONG count) {
    wrapper_.PlaybackData(id, buffer, count);
    return count;
}

ULONG ChildAudioStandIn::OpenStream(ULONG id, ULONG_PTR stream_id, ULONG sample_rate,
                                    ULONG playback, ULONG, ULONG, AudioStreamNotify notification,
                                    PVOID context) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // An id that is already open keeps its entry as it is. A new one takes the first free entry;
    // with all 8 in use nothing is stored. The result is 0 in each case.
    if (Find(stream_id) == nullptr) {
        for (Stream& s : streams_) {
            if (s.id != 0) continue;
            s = Stream{};
            s.id = stream_id;
            s.unit = id;
            s.rate = sample_rate;
            s.hw_rate = kHwSampleRate;
            s.playback = playback;
            s.notify = notification;
            s.context = context;
            break;
        }
    }
    KeReleaseSpinLock(&lock_, old);
    return 0;
}

ULONG ChildAudioStandIn::SetStreamState(ULONG, ULONG_PTR stream_id, ULONG state) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    Stream* s = Find(stream_id);
    // The decision is made under the lock, while the entry is valid, and carried out after
    // release. Capture streams change state without a call to the wrapper.
    bool start = false, stop = false;
    if (s != nullptr) {
        s->state = state;
        start = s->playback && state == kAudioStreamRun;
        stop = s->playback && state == kAudioStreamStop;
        // Marks where the run begins, so the first GetPosition does not count movement from before
        // it.
        if (state == kAudioStreamRun) s->last = HardwarePosition(s->playback != 0);
    }
    KeReleaseSpinLock(&lock_, old);
    if (start) wrapper_.StartPlaybackStream();
    if (stop) wrapper_.StopPlaybackStream();
    return 0;
}

ULONG ChildAudioStandIn::SetStreamFormat(ULONG id, ULONG_PTR stream_id, ULONG sample_rate,
                                         ULONG playback, ULONG, ULONG) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    Stream* s = Find(stream_id);
    if (s != nullptr) {
        s->rate = sample_rate;
        s->playback = playback;
    }
    KeReleaseSpinLock(&lock_, old);
    // The wrapper is told even if no stream has this id.
    wrapper_.SetStreamFormat(id, static_cast<ULONG>(stream_id), sample_rate, playback);
    return 0;
}

ULONG ChildAudioStandIn::SetStreamNotificationInterval(ULONG, ULONG_PTR stream_id, ULONG ms) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    if (Stream* s = Find(stream_id)) s->interval = ms;
    KeReleaseSpinLock(&lock_, old);
    return 0;
}

ULONG ChildAudioStandIn::CloseStream(ULONG, ULONG_PTR stream_id) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // Resetting the whole entry frees it and also drops the callback, so later ticks no longer
    // notify this stream.
    if (Stream* s = Find(stream_id)) *s = Stream{};
    KeReleaseSpinLock(&lock_, old);
    return 0;
}

// Gives the movement since the previous call or the start of the run, not an absolute position; an
// unknown stream gives 0. Each call uses up the movement it reports, so a stream should have one
// reader. Reading the card and updating last under one lock keeps two calls from counting the same
// stretch twice.
ULONG ChildAudioStandIn::GetPosition(ULONG, ULONG_PTR stream_id) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    ULONG result = 0;
    if (Stream* s = Find(stream_id)) {
        const ULONG current = HardwarePosition(s->playback != 0);
        result = AudioPositionDelta(current, s->last, kHwDmaBufferSize, s->rate, s->hw_rate);
        s->last = current;
    }
    KeReleaseSpinLock(&lock_, old);
    return result;
}

ULONG ChildAudioStandIn::SendRecord(const char* channel, const void* data, ULONG length) {
    return static_cast<ULONG>(RecAgentSend(channel, data, length));
}

int ChildAudioStandIn::OpenStreams() {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    int n = 0;
    for (const Stream& s : streams_) n += s.id != 0;
    KeReleaseSpinLock(&lock_, old);
    return n;
}

}  // namespace mirel::sim
