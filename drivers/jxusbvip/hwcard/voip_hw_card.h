// The VoIP hardware card: the driver-side host of one adapter's telephony
// state machine. It fills the hardware callback table, owns the state-machine
// wrapper, the application queues, the ring detector and the list of audio
// streams, and offers the card operations and the audio stream interface
// (the object's AudioStreamInterface base is what the child audio interface
// lends out). Operations that touch the adapter do nothing here: the USB
// device derives from the card and overrides them.
//
// Streams: the list holds one reference on each open stream, and the tick
// holds one on the stream it is notifying (NotifyRunningStreams), so a stream
// closed meanwhile is freed by whichever lets go last and is not notified
// again once closed.
#pragma once

#include <atomic>

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"
#include "drivers/jxusbvip/hwcard/audio_stream_interface.h"
#include "drivers/jxusbvip/hwcard/voip_card_operations.h"
#include "drivers/jxusbvip/hwcard/voip_io_handler.h"
#include "drivers/jxusbvip/hwcard/voip_ring_detector.h"
#include "drivers/jxusbvip/hwcard/voip_settings_loader.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "platform/kernel/dispatcher.h"
#include "platform/kernel/list_entry.h"
#include "platform/kernel/spin_lock.h"

// Wake event types and the wakeFlags bits that suppress them.
constexpr ULONG kWakeOnRing = 1;
constexpr ULONG kWakeOnOffHook = 2;
constexpr USHORT kWakeFlagRingSuppressed = 0x10;
constexpr USHORT kWakeFlagOffHookSuppressed = 0x20;

struct VoIPStream;

// A stream's place in the card's list.
struct VoIPStreamLink {
    LIST_ENTRY Entry;
    VoIPStream* Stream;
};

// One open audio stream of the virtual audio driver.
struct VoIPStream : SDPoolObject {
    VoIPStream() : trace("VoIPStream") { links.Stream = this; }

    cTraceChannel trace;
    VoIPStreamLink links = {};
    ULONG_PTR m_StreamID = 0;
    ULONG m_dwSampleRate = 0;
    ULONG m_bPlayback = 0;
    ULONG m_b16bit = 0;
    ULONG m_bStereo = 0;
    AudioStreamNotify m_pNotification = nullptr;
    PVOID m_pContext = nullptr;
    ULONG m_NotificationInterval = 0;
    ULONG m_Reserved1 = 0;
    ULONG m_dwHWSampleRate = 0;
    ULONG m_Reserved2 = 0;
    std::atomic<ULONG> m_State{kAudioStreamStop};  // set by the control path, read by the tick
    ULONG m_LastHwPosition = 0;
    // The list's reference while linked, and one per holder (under the list lock).
    LONG m_References = 0;
};

// The record button's settings as Config\General holds them.
struct VoipRecordButtonSettings {
    ULONG ButtonPresent;
    ULONG LedPresent;
    ULONG BlinkOnMs;
    ULONG BlinkOffMs;
};

class cVoIPHWCard : public cVoIPCardOperations, public AudioStreamInterface, public SDPoolObject {
  public:
    explicit cVoIPHWCard(SmCreateFn create = &VoipCreateStateMachine);
    virtual ~cVoIPHWCard();
    cVoIPHWCard(const cVoIPHWCard&) = delete;
    cVoIPHWCard& operator=(const cVoIPHWCard&) = delete;

    // ---- Card operations: the adapter's, empty here ----
    void SetPhoneConnection(ULONG) override {}
    void RingStart() override {}
    void RingStop() override {}
    void SetCIDType1TransmissionMode(ULONG) override {}
    void SimulateCentralOffice(ULONG) override {}
    ULONG GetHookState() override { return 0; }
    ULONG GetLineState(ULONG) override { return 0; }
    ULONG GetPhoneConnection() override { return 0; }
    ULONG GetPlaybackPosition() override { return 0; }
    ULONG GetCapturePosition() override { return 0; }
    void SetSwapSwitch(ULONG) override {}
    ULONG GetSwapDetector(ULONG) override { return 0; }
    // 1 until a ring is latched, 0 after.
    ULONG GetRingState() override { return RingLatched == 0 ? 1 : 0; }
    ULONG IsPstnLinePresent(ULONG) override { return 0; }
    ULONG IsPstnInUse(ULONG) override { return 0; }
    ULONG ReturnDefaultState() override { return 0; }
    virtual ULONG StartStateMachine() { return 0; }
    ULONG GetHWType() override { return 0; }
    void RingSequenceEnded() override {}
    ULONG GetDC_State(ULONG) override { return 0; }
    ULONG SetDC_State(ULONG) override { return 0; }
    ULONG GetRecordState() override { return 0; }
    ULONG SetRecordState(ULONG) override { return 0; }
    ULONG GetProperty(ULONG id) override;
    ULONG SetProperty(ULONG id, ULONG value) override;
    void PrintSoftwareVersion() override;
    BOOLEAN VoipCardOpen() override { return TRUE; }
    BOOLEAN VoipCardClose() override { return TRUE; }

    // ---- Settings (PASSIVE_LEVEL), root: the adapter's software key ----
    virtual void LoadRegistryVoipParams(PCUNICODE_STRING root);
    // Config\General DisableSwapDetection / EnableCallRecorder; 0 when
    // missing or unreadable.
    virtual ULONG DisableSwapDetection(PCUNICODE_STRING root);
    virtual ULONG EnableCallRecorder(PCUNICODE_STRING root);
    virtual void PartialyLoadRegistryVoipParams(PCUNICODE_STRING root);
    void ReloadRegistryVoipParams() override {}
    void PartialyReloadRegistryVoipParams() override {}
    // Reads the four record-button values in order into out, stopping at the
    // first that fails; TRUE when all four were read.
    virtual BOOLEAN LoadRecordButtonSettings(PCUNICODE_STRING root, VoipRecordButtonSettings* out);
    BOOLEAN InitMemorySpace() override { return TRUE; }
    virtual NTSTATUS HandleIoQuery(UCHAR* buffer, ULONG length, const VoipRequester& who);

    // ---- Ring (the interrupt-pipe DPC) ----
    // One look at the ring sense: edge set when it changed.
    virtual void OnRingEdge(ULONG edge);

    // ---- Wake events: type kWakeOnRing or kWakeOnOffHook ----
    virtual ULONG IsWakeUpEventSuppressed(ULONG type);
    virtual ULONG EnableWakeUpEvent(ULONG type, ULONG mask);
    virtual ULONG DisableWakeUpEvent(ULONG type, ULONG mask);
    virtual ULONG IsWakeUpEventEnabled(ULONG type);
    // Suppresses or allows an available wake event; FALSE when not available.
    BOOLEAN SetWakeUpState(ULONG type, bool enable);

    // ---- Audio streams ----
    ULONG CaptureData(ULONG, PVOID, ULONG) override { return 0; }
    ULONG PlaybackData(ULONG, PVOID, ULONG) override { return 0; }
    // 0, or STATUS_INSUFFICIENT_RESOURCES when the stream cannot be allocated.
    ULONG OpenStream(ULONG id, ULONG_PTR streamId, ULONG sampleRate, ULONG playback, ULONG is16bit,
                     ULONG stereo, AudioStreamNotify notification, PVOID context) override;
    ULONG SetStreamState(ULONG, ULONG_PTR, ULONG) override { return 0; }
    ULONG SetStreamFormat(ULONG unitId, ULONG_PTR streamId, ULONG sampleRate, ULONG playback,
                          ULONG is16bit, ULONG stereo) override;
    ULONG SetStreamNotificationInterval(ULONG id, ULONG_PTR streamId, ULONG ms) override;
    ULONG CloseStream(ULONG id, ULONG_PTR streamId) override;
    ULONG GetPosition(ULONG, ULONG_PTR) override { return 0; }
    ULONG SendRecord(const char* channel, const void* data, ULONG length) override;

    // The stream with that key, with a reference the caller gives back with
    // ReleaseStream; nullptr when none.
    VoIPStream* FindStream(ULONG_PTR streamId);
    void ReleaseStream(VoIPStream* stream);
    // The tick: calls the notification of every running stream, outside the
    // list lock, each stream held meanwhile.
    void NotifyRunningStreams();
    // Open streams (for tests and dumps).
    ULONG StreamCount();

    HWCardInterface HWCard;
    VoipIoHandler m_IoHandler;
    VoIPRingDetector* pRingDetector = nullptr;
    VoIPSMWrapper* pWrapper = nullptr;
    VoipCardRegistryFields m_Registry;  // softwareVersion, directRing, directRingHalfPeriodMs
    std::atomic<ULONG> RingLatched{0};
    std::atomic<ULONG> InRing{0};
    USHORT wakeFlags = 0xFFFF;
    ULONG property9 = 0;

  protected:
    // A new stream record; nullptr when the pool refuses.
    virtual VoIPStream* NewStream() { return new VoIPStream; }

  private:
    using SettingsLoad = void (*)(const VoipSettingsTarget&, PCUNICODE_STRING, ECParams*);
    // One settings load, full or partial, with no other running meanwhile.
    void RunSettingsLoad(SettingsLoad load, PCUNICODE_STRING root);
    ULONG ReadGeneralDword(PCUNICODE_STRING root, const char* name, const char* label);
    // The stream with that key, under the list lock.
    VoIPStream* FindLocked(ULONG_PTR streamId);
    // Drops one reference (under the list lock); true when it was the last.
    static bool DropLocked(VoIPStream* stream);

    LIST_ENTRY m_Streams;
    KSPIN_LOCK m_StreamLock;
    // Settings loads run one at a time (two clients' requests, the card
    // opening): each writes m_Registry. A mutex, since loads read the
    // registry at PASSIVE_LEVEL; never taken under a spin lock.
    KMUTEX m_SettingsLoadLock;
};
