// CCapture: the caller's audio of an IVR call, captured from the IVR's
// capture device as 16-bit mono PCM at 8000 samples per second into a 2 s
// looping buffer with a notification every 100 ms. Every read goes through
// the DTMF detector and, while a recording runs, into its WAV file. It owns
// the session's worker thread, whose body the session supplies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/dsound/dsound.h"
#include "platform/dsound/wav_writer.h"

class DTMFDetectorEnvelope;

class CCapture {
  public:
    static constexpr DWORD kNotifications = 20;
    // Keys the detector may report per part of a read; a read has at most
    // two parts.
    static constexpr DWORD kKeysPerPart = 5;
    static constexpr DWORD kMaxKeys = 2 * kKeysPerPart;

    CCapture();
    virtual ~CCapture();
    CCapture(const CCapture&) = delete;
    CCapture& operator=(const CCapture&) = delete;

    virtual void MyThreadProc() {}

    HRESULT Initialize(const DSGUID& device, HANDLE notifyEvent, DWORD dxVersion);
    void StartCapture();
    HRESULT StartOrStopRecord(bool on);
    // 0 after a read, 1 when nothing was ready, a negative error otherwise.
    HRESULT RecordCapturedData();
    // mustBeNew: fail when the file exists (voice messages and reminders,
    // whose names were chosen free); otherwise it is replaced.
    HRESULT StartRecordingToFile(const char* fileName, bool mustBeNew = false);
    void StopRecordingToFile();
    bool IsRecordingToFile() const { return m_bRecording; }

    // The keys of the last read, in the order they were confirmed.
    DWORD DetectedKeyCount() const { return m_dwDetectedKeys; }
    const char* DetectedKeys() const { return m_DetectedKeys; }

    // Tests: the worker thread sleeps in its wait with nothing signalled.
    bool IsThreadIdle() const { return m_WaitProbe.load() == 1; }

  protected:
    bool IsStopRequested() const { return m_bStop.load(); }
    void RequestStop() { m_bStop.store(true); }
    // Waits for the worker thread to end (once started).
    void WaitForThread();

  private:
    HRESULT CreateCaptureBuffer();
    HRESULT InitNotifications();
    void ReleaseBuffer();

    HANDLE m_hNotificationEvent = nullptr;
    HANDLE m_hThreadEnded = nullptr;
    std::atomic<bool> m_bStop{false};
    char m_DetectedKeys[kMaxKeys + 1] = {};
    DWORD m_dwDetectedKeys = 0;
    std::unique_ptr<DTMFDetectorEnvelope> m_pDetector;
    DWORD m_dwDxVersion = 0;
    IDirectSoundCapture* m_pDSCapture = nullptr;
    IDirectSoundCaptureBuffer* m_pDSBCapture = nullptr;
    IDirectSoundNotify* m_pDSNotify = nullptr;
    WAVEFORMATEX m_wfxInput{};
    DSBPOSITIONNOTIFY m_aPosNotify[kNotifications] = {};
    DWORD m_dwCaptureBufferSize = 0;
    DWORD m_dwNextCaptureOffset = 0;
    DWORD m_dwNotifySize = 0;
    std::unique_ptr<mirel::dsound::WavWriter> m_pWaveFile;
    bool m_bRecording = false;
    std::thread m_Thread;
    std::atomic<int> m_WaitProbe{0};
};
