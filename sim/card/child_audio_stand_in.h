// The child audio interface of the stand-in adapter device, until the USB
// driver's child device exists: the AudioStreamInterface the virtual audio
// driver binds to, over the state machine's wrapper and the simulated card's
// 3840-byte rings, and the answer to its interface query.
//
// The answer is the adapter device's: Size 24, Version 1, Id -1, no
// reference functions, pStateMachineInterface this object. After each tick
// the device calls AfterTick, which calls the notification callback of every
// stream in the run state.
#pragma once

#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/spin_lock.h"
#include "sim/card/sim_card.h"

namespace mirel::sim {

class ChildAudioStandIn final : public AudioStreamInterface {
  public:
    static constexpr int kStreams = 8;

    ChildAudioStandIn(VoIPSMWrapper& wrapper, SimCard& card) : wrapper_(wrapper), card_(card) {}

    // IRP_MN_QUERY_INTERFACE on the device: fills the record for
    // GUID_GenericBusPdoInterface; the new status of the request (unchanged
    // for another interface type).
    NTSTATUS AnswerQueryInterface(PIRP irp);
    // Plug and Play of the child audio device itself (not the interface
    // query): DeviceID and HardwareIDs kChildAudioHardwareId, InstanceID
    // "00", the text "VoIP Audio Device", capabilities of a removable device
    // without hardware; start, stop and removal requests succeed; every other
    // request keeps its status. Completes irp.
    static NTSTATUS AnswerChildPnp(PIRP irp);
    // The parent's bus relations: child appended to the list
    // already in the request. Other relation types keep their status. The
    // new status of the request.
    static NTSTATUS ReportChild(PIRP irp, PDEVICE_OBJECT child);

    // After the tick: notifies every running stream.
    void AfterTick();

    ULONG CaptureData(ULONG id, PVOID buffer, ULONG count) override;
    ULONG PlaybackData(ULONG id, PVOID buffer, ULONG count) override;
    ULONG OpenStream(ULONG id, ULONG_PTR stream_id, ULONG sample_rate, ULONG playback,
                     ULONG is16bit, ULONG stereo, AudioStreamNotify notification,
                     PVOID context) override;
    ULONG SetStreamState(ULONG id, ULONG_PTR stream_id, ULONG state) override;
    ULONG SetStreamFormat(ULONG id, ULONG_PTR stream_id, ULONG sample_rate, ULONG playback,
                          ULONG is16bit, ULONG stereo) override;
    ULONG SetStreamNotificationInterval(ULONG id, ULONG_PTR stream_id, ULONG ms) override;
    ULONG CloseStream(ULONG id, ULONG_PTR stream_id) override;
    ULONG GetPosition(ULONG id, ULONG_PTR stream_id) override;
    ULONG SendRecord(const char* channel, const void* data, ULONG length) override;

    // Streams open now (for tests).
    int OpenStreams();

  private:
    struct Stream {
        ULONG_PTR id = 0;  // 0: free entry
        ULONG unit = 0;
        ULONG rate = 0;
        ULONG hw_rate = 0;
        ULONG playback = 0;
        ULONG state = kAudioStreamStop;
        ULONG interval = 0;
        ULONG last = 0;
        AudioStreamNotify notify = nullptr;
        PVOID context = nullptr;
    };
    Stream* Find(ULONG_PTR stream_id);  // under lock_
    ULONG HardwarePosition(bool playback) const;

    VoIPSMWrapper& wrapper_;
    SimCard& card_;
    KSPIN_LOCK lock_ = 0;
    Stream streams_[kStreams];
};

}  // namespace mirel::sim
