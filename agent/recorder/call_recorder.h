// CCallRecorder: the call's audio in WAV files. It keeps one client of the
// recorder agent device, filtered to the call-control channel "VCLCTRL"
// and, while it records, the audio channel "VCLOG" too; the agent's main
// dialog polls it every 200 ms. A recording starts on request, on the
// telephone's record button or, in automatic mode, with every call; it
// stops with the call, on request, and when the disk runs low.
//
// The device lives in vadov: when a request finds it gone (vadov ended), the
// client is gone too; a recording under way ends as a stop would (header
// finished, "not recording" to the owner and the page, a log line), and each
// poll opens the device and a client again until it has them. A device not
// there at the start, or without a free client, is asked for the same way.
//
// Files are "<year>_<month>_<day>__<hh>_<mm>_<ss>.wav" in the recording
// folder, "__2", "__3"... when the name is taken, created new only; 16-bit
// mono PCM at 9600 samples per second, the header's sizes brought up to
// date every second. While a file is written, a note of it is kept outside
// the recordings folder (CRecordingNotes, recording_note.h), removed when
// the file is finished. When the recorder starts, a file noted by a writer
// that no longer runs (an agent killed or crashed in the middle of a
// recording) is given the sizes of its length, when it is still that file,
// its owner may write it and it holds nothing but whole samples after its
// header (mirel::dsound::RepairWavFile); no other file is ever changed. A
// recording whose file cannot be created is refused with a line, as on a
// full disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "agent/agent_interfaces.h"
#include "agent/recorder/recording_note.h"
#include "common/ioctl_device.h"
#include "platform/dsound/wav_writer.h"
#include "protocol/rec_agent.h"

class CCallRecorder : public ICallRecorder {
  public:
    static constexpr DWORD kReadBufferSize = 32000;
    static constexpr DWORD kRecordingRate = 9600;

    explicit CCallRecorder(const char* adapterKey);
    // Tests: the device to use in place of the recorder agent device.
    CCallRecorder(const char* adapterKey, std::unique_ptr<CIoctlDevice> device);
    ~CCallRecorder() override;

    // The factory the agent installs (SetCallRecorderFactory).
    static ICallRecorder* Create(const char* adapterKey);

    void SetOwnerClient(CMirelApiClient* client) override { m_pOwner = client; }
    // Requests from the GUI come beside the client's stream: what the client
    // holds was posted before them, so it is taken in first (a stop keeps
    // the recording's last audio, a start leaves out audio of before it).
    void StartRecording() override {
        TakeInHeld();
        StartRecordingResult();
    }
    void StopRecording() override {
        TakeInHeld();
        StopRecordingResult();
    }
    void UpdateSettings() override { UpdateSettingsResult(); }
    int IsRecording() const override { return m_Recording; }
    int Poll(HWND page, UINT recorderMessage) override;
    void OnControlEvent(const RecorderControlRecord& record) override;

    int StartRecordingResult();
    int StopRecordingResult();
    int UpdateSettingsResult();
    // Walks n bytes of records read from the device.
    void ParseRecords(const uint8_t* bytes, size_t n);

    const std::string& Directory() const { return m_Directory; }
    uint32_t DontStartThreshold() const { return m_DontStartDiskSpaceThreshold; }
    uint32_t StopThreshold() const { return m_StopDiskSpaceThreshold; }
    uint32_t AutomationMode() const { return m_AutomationMode; }
    int ClientIndex() const { return m_Client; }
    // The open or last recording, as a path of this machine.
    const std::string& FileName() const { return m_FileName; }
    // The bytes written since the last disk-space check and the check's
    // period.
    uint32_t CheckPeriod() const;

  protected:
    // The local time of a new file's name, and the bytes free on the
    // recording folder's disk (0xFFFFFFFF above 32 bits, 0 on failure).
    virtual std::tm LocalTime();
    virtual uint32_t GetFreeDiskSpace();

  private:
    int32_t DeviceRequest(uint32_t code, void* data, DWORD* length, uint32_t param1);
    // A request found the device's host gone.
    void DeviceGone();
    // Opens the device when it is not open, then a client.
    void OpenClient();
    void OpenChannel();
    void CloseChannel();
    void SetFilter(bool audio);
    // Reads the client until it holds no more than half a read, each read's
    // records walked (not while a walk is under way: a GUI request that
    // comes while the recorder waits on the GUI).
    void TakeInHeld();
    bool CreateWavFile();
    void FinishWavFile();
    void WriteAudio(const uint8_t* data, uint32_t length);
    void ChooseDefaultDirectory();
    void RepairUnfinishedRecordings();
    bool UsableFolder(const std::string& folder) const;
    void TellOwner(uint32_t status);
    void TellGui(LPARAM code);

    HWND m_GuiWindow = 0;
    UINT m_RecorderMessage = 0;
    std::string m_AdapterKey;
    uint32_t m_AutomationMode = 0;
    std::string m_Directory;
    std::unique_ptr<CIoctlDevice> m_pDevice;
    bool m_DeviceOpen = false;
    bool m_Lost = false;  // gone since the last client
    int m_Client = -1;
    mirel::dsound::WavWriter m_Wav;
    CRecordingNotes m_Notes;
    std::string m_FileName;
    uint32_t m_SinceCheck = 0;
    uint32_t m_Closing = 0;
    std::unique_ptr<uint8_t[]> m_ReadBuffer;
    bool m_Reading = false;
    int m_Recording = 0;
    uint32_t m_DontStartDiskSpaceThreshold = 20000000;
    uint32_t m_StopDiskSpaceThreshold = 10000000;
    CMirelApiClient* m_pOwner = nullptr;
};
