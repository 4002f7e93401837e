// The hardware card's audio stream interface, lent to the virtual audio
// driver through a Plug and Play interface query.
//
// The querying driver allocates a GenericBusPdoInterface, sets Size 24 and
// Version 1, and sends IRP_MN_QUERY_INTERFACE for GUID_GenericBusPdoInterface
// with the record as the interface; the answering device fills it. A query
// for another type is left as it is; Size below 24 or another Version is
// refused with STATUS_INVALID_PARAMETER.
//
// pStateMachineInterface is an object whose first word is its table of nine
// operations (a C++ object with virtual operations, in this slot order). In
// the process the stream key and the callback keep their native width.
#pragma once

#include "drivers/jxusbvip/base/trace.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/pnp.h"

// {55280429-413E-460F-A31A-E19314823119}
inline constexpr GUID GUID_GenericBusPdoInterface = {
    0x55280429, 0x413E, 0x460F, {0xA3, 0x1A, 0xE1, 0x93, 0x14, 0x82, 0x31, 0x19}};

// The hardware id of the USB driver's child audio device, for which Plug and
// Play loads the virtual audio driver.
inline constexpr const char16_t* kChildAudioHardwareId =
    u"{55280429-413E-460f-A31A-E19314823119}\\VoIPAudio";

// Unit ids of the virtual audio driver's two wave filters.
constexpr ULONG kAudioUnitSoftphone = 1001;
constexpr ULONG kAudioUnitIvr = 2001;

// Kernel-streaming states as the interface takes them.
constexpr ULONG kAudioStreamStop = 0;
constexpr ULONG kAudioStreamPause = 2;
constexpr ULONG kAudioStreamRun = 3;

using AudioStreamNotify = void (*)(PVOID context);

class AudioStreamInterface {
  public:
    // 0: fills count bytes of the unit's capture audio (zeros without a card).
    virtual ULONG CaptureData(ULONG id, PVOID buffer, ULONG count) = 0;
    // 1: hands count bytes to the unit's playback; returns count.
    virtual ULONG PlaybackData(ULONG id, PVOID buffer, ULONG count) = 0;
    // 2: a stream keyed by stream_id; nothing when the key exists.
    virtual ULONG OpenStream(ULONG id, ULONG_PTR stream_id, ULONG sample_rate, ULONG playback,
                             ULONG is16bit, ULONG stereo, AudioStreamNotify notification,
                             PVOID context) = 0;
    // 3: kAudioStreamStop, kAudioStreamPause or kAudioStreamRun.
    virtual ULONG SetStreamState(ULONG id, ULONG_PTR stream_id, ULONG state) = 0;
    // 4
    virtual ULONG SetStreamFormat(ULONG id, ULONG_PTR stream_id, ULONG sample_rate, ULONG playback,
                                  ULONG is16bit, ULONG stereo) = 0;
    // 5
    virtual ULONG SetStreamNotificationInterval(ULONG id, ULONG_PTR stream_id, ULONG ms) = 0;
    // 6
    virtual ULONG CloseStream(ULONG id, ULONG_PTR stream_id) = 0;
    // 7: bytes the stream moved since the previous call, at the stream's rate.
    virtual ULONG GetPosition(ULONG id, ULONG_PTR stream_id) = 0;
    // 8: one record to the recorder agent (channel of at most 7 characters).
    virtual ULONG SendRecord(const char* channel, const void* data, ULONG length) = 0;

  protected:
    ~AudioStreamInterface() = default;
};

using PINTERFACE_REFERENCE = ULONG (*)(PVOID context);

// The record that the query fills (24 bytes in the original 32-bit layout).
struct GenericBusPdoInterface {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE AddRef;   // null from the adapter device
    PINTERFACE_REFERENCE Release;  // null from the adapter device
    AudioStreamInterface* pStateMachineInterface;
    LONG Id;  // -1 from the adapter device; the child leaves it
};

constexpr USHORT kGenericBusPdoInterfaceSize = 24;
constexpr USHORT kGenericBusPdoInterfaceVersion = 1;

// What an answering device puts into the record.
struct BusInterfaceAnswer {
    const char* who;  // the answering operation, for the trace
    PVOID context;
    PINTERFACE_REFERENCE addRef;
    PINTERFACE_REFERENCE release;
    AudioStreamInterface* table;  // may be null (a child without parent)
    bool writeId;                 // the adapter writes Id -1, a child leaves it
    PDEVICE_OBJECT caller;        // for the trace
};

// IRP_MN_QUERY_INTERFACE: for another interface type the request's status as
// it is; Size below 24 or Version not 1: STATUS_INVALID_PARAMETER, record
// untouched; else the record filled and traced on trace, STATUS_SUCCESS. The
// caller decides what becomes of the request.
NTSTATUS AnswerBusInterfaceQuery(PIRP irp, const BusInterfaceAnswer& answer, cTraceChannel& trace);

// The bytes a stream advanced from last to current, with the position
// started again past wrap, scaled by rate / hwRate (when both are non-zero).
ULONG AudioPositionDelta(ULONG current, ULONG last, ULONG wrap, ULONG rate, ULONG hwRate);
