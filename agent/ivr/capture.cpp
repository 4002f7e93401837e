/*
 * Records from a DirectSound capture device through a looping buffer, looks for telephone keys in
 * the audio and, while a recording is on, writes it to a WAV file. Initialize() opens the device
 * and has to come before StartCapture(), which makes the thread and then starts the buffer.
 * RecordCapturedData() takes full sections out of the buffer, and m_dwNextCaptureOffset remembers
 * where the next read begins. The destructor ends the thread before it frees what that thread
 * uses.
 */
#include "agent/ivr/capture.h"

#include <algorithm>
#include <new>

#include "common/log.h"
#include "drivers/jxusbvip/dsp/dtmf_detector_envelope.h"
#include "platform/win32/event.h"
#include "platform/win32/waitable.h"

namespace {

constexpr DWORD kDirectX8 = 0x80000;
constexpr DWORD kSampleRate = 8000;
constexpr ULONG kMinKeyMs = 40;

}  // namespace

CCapture::CCapture() = default;

CCapture::~CCapture() {
    RequestStop();
    WaitForThread();
    m_pDetector.reset();
    StopRecordingToFile();
    ReleaseBuffer();
    if (m_pDSCapture != nullptr) m_pDSCapture->Release();
    m_pDSCapture = nullptr;
    // Closed last, because the thread sets it at its end and WaitForThread() waits on it.
    if (m_hThreadEnded != nullptr) CloseHandle(m_hThreadEnded);
}

// Must not run on the capture thread itself: the event is set only after MyThreadProc() returns,
// so the wait would not end. If no thread was started it returns at once.
void CCapture::WaitForThread() {
    if (!m_Thread.joinable()) return;
    if (m_hThreadEnded != nullptr) WaitForSingleObject(m_hThreadEnded, INFINITE);
    m_Thread.join();
}

HRESULT CCapture::Initialize(const DSGUID& device, HANDLE notifyEvent, DWORD dxVersion) {
    LogMessage("CCapture::Initialize\n");
    // The handle stays the caller's: the buffer signals it, but the destructor does not close it.
    // It has to be set before InitNotifications() hands it out.
    m_hNotificationEvent = notifyEvent;
    m_dwDxVersion = dxVersion;
    HRESULT hr = DirectSoundCaptureCreate(&device, &m_pDSCapture);
    if (hr != DS_OK) {
        LogMessage("CCapture::Initialize: DirectSoundCaptureCreate failed err = 0x%x\n",
                   static_cast<unsigned>(hr));
        return hr;
    }
    m_wfxInput = WAVEFORMATEX{WAVE_FORMAT_PCM, 1, kSampleRate, kSampleRate * 2, 2, 16, 0};
    hr = CreateCaptureBuffer();
    if (hr != DS_OK) {
        LogMessage("CCapture::Initialize: CreateCaptureBuffer failed err = 0x%x\n",
                   static_cast<unsigned>(hr));
        ReleaseBuffer();
        m_pDSCapture->Release();
        m_pDSCapture = nullptr;
        return hr;
    }
    m_pDetector.reset(new (std::nothrow) DTMFDetectorEnvelope(kMinKeyMs, kSampleRate));
    if (!m_pDetector) return -1;
    // Manual reset and signalled from the start, since no thread runs yet.
    m_hThreadEnded = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    return m_hThreadEnded != nullptr ? 0 : -1;
}

void CCapture::ReleaseBuffer() {
    if (m_pDSNotify != nullptr) m_pDSNotify->Release();
    m_pDSNotify = nullptr;
    if (m_pDSBCapture != nullptr) m_pDSBCapture->Release();
    m_pDSBCapture = nullptr;
}

HRESULT CCapture::CreateCaptureBuffer() {
    // 16000 bytes a second / 10 gives 1600 bytes, or 100 ms, which is above the floor of 1024. The
    // next line cuts the size to whole samples, so that no section ends inside one.
    m_dwNotifySize = std::max<DWORD>(1024, m_wfxInput.nAvgBytesPerSec / 10);
    m_dwNotifySize -= m_dwNotifySize % m_wfxInput.nBlockAlign;
    m_dwCaptureBufferSize = m_dwNotifySize * kNotifications;
    ReleaseBuffer();
    // The first field tells DirectSound which form of the structure it gets: 20 bytes without the
    // effect fields, 28 with them.
    DSCBUFFERDESC desc{m_dwDxVersion < kDirectX8 ? 20u : 28u, 0, m_dwCaptureBufferSize, 0,
                       &m_wfxInput};
    HRESULT hr = m_pDSCapture->CreateCaptureBuffer(&desc, &m_pDSBCapture);
    if (hr != DS_OK) {
        LogMessage("pDSCapture->CreateCaptureBuffer failed err = 0x%x\n",
                   static_cast<unsigned>(hr));
        return hr;
    }
    m_dwNextCaptureOffset = 0;
    hr = InitNotifications();
    if (hr != DS_OK) {
        LogMessage("InitNotifications failed err = 0x%x\n", static_cast<unsigned>(hr));
    }
    return hr;
}

HRESULT CCapture::InitNotifications() {
    HRESULT hr = m_pDSBCapture->QueryNotify(&m_pDSNotify);
    if (hr != DS_OK) {
        LogMessage("CCapture::InitNotifications: pDSBCapture->QueryInterface failed err = 0x%x\n",
                   static_cast<unsigned>(hr));
        return hr;
    }
    for (DWORD i = 0; i < kNotifications; ++i) {
        // The last byte of each section: 1599, 3199 and so on. All sections share one event, so
        // the signal does not tell which is full; RecordCapturedData() works that out from the
        // read position.
        m_aPosNotify[i].dwOffset = (i + 1) * m_dwNotifySize - 1;
        m_aPosNotify[i].hEventNotify = m_hNotificationEvent;
    }
    hr = m_pDSNotify->SetNotificationPositions(kNotifications, m_aPosNotify);
    if (hr != DS_OK) {
        LogMessage(
            "CCapture::InitNotifications: pDSNotify->SetNotificationPositions failed err = "
            "0x%x\n",
            static_cast<unsigned>(hr));
    }
    return hr;
}

void CCapture::StartCapture() {
    if (m_hThreadEnded != nullptr) ResetEvent(m_hThreadEnded);
    if (!m_Thread.joinable()) {
        m_Thread = std::thread([this] {
            mirel::win32::SetThreadWaitProbe(&m_WaitProbe);
            MyThreadProc();
            mirel::win32::SetThreadWaitProbe(nullptr);
            m_WaitProbe.store(0);
            if (m_hThreadEnded != nullptr) SetEvent(m_hThreadEnded);
        });
    }
    StartOrStopRecord(true);
}

HRESULT CCapture::StartOrStopRecord(bool on) {
    HRESULT hr = DS_OK;
    if (on) {
        LogMessage("CCapture::StartOrStopRecord Start\n");
        if (m_pDSCapture == nullptr) return CO_E_NOTINITIALIZED;
        // The buffer is made anew for each start, which also puts the read offset back to 0.
        hr = CreateCaptureBuffer();
        if (hr != DS_OK) {
            LogMessage("CCapture::StartOrStopRecord: CreateCaptureBuffer failed err = 0x%x\n",
                       static_cast<unsigned>(hr));
            return hr;
        }
        hr = m_pDSBCapture->Start(DSCBSTART_LOOPING);
        if (hr != DS_OK) {
            LogMessage("CCapture::StartOrStopRecord: pDSBCapture->Start failed err = 0x%x\n",
                       static_cast<unsigned>(hr));
        }
        return hr;
    }
    LogMessage("CCapture::StartOrStopRecord Stop\n");
    if (m_pDSBCapture != nullptr) {
        hr = m_pDSBCapture->Stop();
        if (hr != DS_OK) {
            LogMessage("CCapture::StartOrStopRecord: pDSBCapture->Stop failed err = 0x%x\n",
                       static_cast<unsigned>(hr));
            return hr;
        }
        hr = RecordCapturedData();
        // A result of 1 means that no full section was ready, so only negative values are
        // failures. A tail shorter than a section is not recorded.
        if (hr < 0) {
            LogMessage("CCapture::StartOrStopRecord: RecordCapturedData failed err = 0x%x\n",
                       static_cast<unsigned>(hr));
            return hr;
        }
    }
    StopRecordingToFile();
    return DS_OK;
}

HRESULT CCapture::RecordCapturedData() {
    // Keys last only until the next call, even one that finds no audio, so they have to be taken
    // before it.
    m_dwDetectedKeys = 0;
    m_DetectedKeys[0] = '\0';
    if (m_pDSBCapture == nullptr) return 1;
    DWORD capture = 0, read = 0;
    HRESULT hr = m_pDSBCapture->GetCurrentPosition(&capture, &read);
    if (hr != DS_OK) {
        LogMessage(
            "CCapture::RecordCapturedData: pDSBCapture->GetCurrentPosition failed err = 0x%x\n",
            static_cast<unsigned>(hr));
        return hr;
    }
    // Signed, because the difference is negative once the device has wrapped. With 1600 bytes
    // unread at the buffer's end and the read position at 800, ready becomes 2400 and is then cut
    // to one section of 1600.
    int64_t ready = static_cast<int64_t>(read) - m_dwNextCaptureOffset;
    if (ready < 0) ready += m_dwCaptureBufferSize;
    ready -= ready % m_dwNotifySize;
    if (ready == 0) return 1;
    void* parts[2] = {};
    DWORD sizes[2] = {};
    hr = m_pDSBCapture->Lock(m_dwNextCaptureOffset, static_cast<DWORD>(ready), &parts[0], &sizes[0],
                             &parts[1], &sizes[1], 0);
    if (hr != DS_OK) {
        LogMessage("CCapture::RecordCapturedData: pDSBCapture->Lock failed err = 0x%x\n",
                   static_cast<unsigned>(hr));
        return hr;
    }
    // Every key of the read is kept, in order, from both parts.
    HRESULT result = 0;
    // A region that runs past the buffer's end comes in two parts, the second from the buffer's
    // start; otherwise the second is empty.
    for (int i = 0; i < 2 && parts[i] != nullptr && sizes[i] > 0; ++i) {
        // The second part's keys go behind the first's, so m_DetectedKeys needs room for twice
        // kKeysPerPart and the closing zero.
        m_dwDetectedKeys +=
            m_pDetector->Process(static_cast<const int16_t*>(parts[i]), sizes[i] / 2,
                                 m_DetectedKeys + m_dwDetectedKeys, kKeysPerPart);
        m_DetectedKeys[m_dwDetectedKeys] = '\0';
        if (m_bRecording && m_pWaveFile && m_pWaveFile->IsOpen() &&
            !m_pWaveFile->WriteBytes(parts[i], sizes[i])) {
            result = E_UNEXPECTED;
            LogMessage("CCapture::RecordCapturedData: pWaveFile->Write failed err = 0x%x\n",
                       static_cast<unsigned>(result));
        }
        // Moves on even after a failed write, so that the same audio is not searched for keys
        // twice.
        m_dwNextCaptureOffset = (m_dwNextCaptureOffset + sizes[i]) % m_dwCaptureBufferSize;
        if (result != 0) break;
    }
    // Reached after a failed write too, as the locked region has to be given back.
    m_pDSBCapture->Unlock(parts[0], sizes[0], parts[1], sizes[1]);
    // A file that cannot take the audio is finished as it stands.
    if (result != 0) StopRecordingToFile();
    return result;
}

HRESULT CCapture::StartRecordingToFile(const char* fileName, bool mustBeNew) {
    LogMessage("CCapture::StartRecordingToFile %s\n", fileName);
    // A recording under way keeps its own file: the new name is ignored and the call still
    // succeeds.
    if (m_pWaveFile) return DS_OK;
    auto file = std::make_unique<mirel::dsound::WavWriter>();
    const bool opened = mustBeNew ? file->OpenNew(fileName, m_wfxInput.nSamplesPerSec)
                                  : file->Open(fileName, m_wfxInput.nSamplesPerSec);
    if (!opened) {
        LogMessage("CCapture::StartRecordingToFile: cannot create %s\n", fileName);
        return E_UNEXPECTED;
    }
    m_pWaveFile = std::move(file);
    m_bRecording = true;
    return DS_OK;
}

void CCapture::StopRecordingToFile() {
    m_bRecording = false;
    if (m_pWaveFile) m_pWaveFile->Close();
    m_pWaveFile.reset();
}
