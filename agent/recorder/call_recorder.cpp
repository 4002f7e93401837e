/*
 * Turns the record stream of the recorder device into WAV files. Each poll makes sure there is a
 * client, then reads its records: control records start and stop the recording, audio records go
 * to the open file. Starting creates the file before the filter is widened to audio, and stopping
 * closes it before the filter is narrowed. Any device request may find the device gone, which
 * clears the client and ends the recording from inside that request, so callers check m_Client
 * again afterwards. The two disk thresholds decide whether a recording may start and when it must
 * end.
 */
#include "agent/recorder/call_recorder.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/mirel_api_client.h"
#include "agent/recording_names.h"
#include "common/adapter_settings.h"
#include "common/file_utils.h"
#include "common/log.h"
#include "common/program_send.h"
#include "platform/desktop/window.h"
#include "platform/win32/device_io.h"
#include "platform/win32/file_system.h"
#include "protocol/imm_codes.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"

namespace {

// The two defaults are in bytes and stand in for a setting that is missing or zero.
constexpr uint32_t kDefaultDontStart = 20000000;
constexpr uint32_t kDefaultStop = 10000000;
constexpr uint32_t kMinCheckPeriod = 5000000;
constexpr int kMaxNameAttempts = 999;

constexpr uint32_t CET_START_RECORDING = 1;
constexpr uint32_t CET_LOCAL_CALL_STARTED = 3;
constexpr uint32_t CET_LOCAL_CALL_ENDED = 4;
constexpr uint32_t CET_PASS_THROUGH_CALL_STARTED = 5;
constexpr uint32_t CET_PASS_THROUGH_CALL_ENDED = 6;

// Gives an empty string when the path cannot be mapped, which callers treat as a folder or file
// that cannot be used.
std::string LinuxPath(const std::string& path) {
    std::string local;
    return mirel::win32::MapPath(path.c_str(), &local) ? local : std::string();
}

}  // namespace

CCallRecorder::CCallRecorder(const char* adapterKey)
    : CCallRecorder(adapterKey, std::make_unique<CIoctlDevice>("mrlrecagentDevice0", TRUE,
                                                               IOCTL_DEVICE_REQUEST)) {}

CCallRecorder::CCallRecorder(const char* adapterKey, std::unique_ptr<CIoctlDevice> device)
    : m_AdapterKey(adapterKey != nullptr ? adapterKey : ""),
      m_pDevice(std::move(device)),
      m_ReadBuffer(new uint8_t[kReadBufferSize]) {
    // Settings come first, so the folder and thresholds are in place before a client exists.
    // Left-behind files are repaired before this recorder can write one of its own. A device that
    // is not present is no failure here: m_Client stays -1 and Poll keeps trying.
    UpdateSettingsResult();
    RepairUnfinishedRecordings();
    if (m_pDevice && m_pDevice->IsPresent()) {
        m_DeviceOpen = true;
        OpenChannel();
    }
}

CCallRecorder::~CCallRecorder() {
    m_Closing = 1;
    // The file is completed before the channel is closed, so its header does not depend on the
    // device still answering.
    FinishWavFile();
    CloseChannel();
}

ICallRecorder* CCallRecorder::Create(const char* adapterKey) {
    return new CCallRecorder(adapterKey);
}

// On entry *length is the size of data, on return the bytes the device gave, or 0 when the request
// failed with -1. A zero length passes a null buffer. This is the one place where a lost device is
// noticed, so a call can end the recording and reset m_Client before it returns.
int32_t CCallRecorder::DeviceRequest(uint32_t code, void* data, DWORD* length, uint32_t param1) {
    if (!m_pDevice || !m_DeviceOpen) return -1;
    DWORD n = length != nullptr ? *length : 0;
    void* buffer = n > 0 ? data : nullptr;
    const int32_t status = m_pDevice->Request(code, &n, &buffer, param1);
    if (length != nullptr) *length = status == -1 ? 0 : n;
    const DWORD error = status == -1 ? m_pDevice->LastError() : 0;
    if (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE) DeviceGone();
    return status;
}

void CCallRecorder::DeviceGone() {
    // The client went with the handle: nothing more can be read or closed.
    m_DeviceOpen = false;
    // Cleared before StopRecordingResult runs, so that its SetFilter returns at once and sends no
    // further request to the lost device.
    m_Client = -1;
    m_Lost = true;
    if (!m_Recording) {
        LogMessage("The recorder device is gone\n");
        return;
    }
    // Ended as a stop would: header finished, "not recording" told.
    LogMessage("The recorder device is gone. Recording stopped\n");
    StopRecordingResult();
}

// Leaves m_Client at -1 when the device or a client cannot be had; the next poll tries again. The
// line about the device being back is logged once per loss, and not for a device that was merely
// absent at the start, since m_Lost is set in DeviceGone alone.
void CCallRecorder::OpenClient() {
    if (!m_pDevice) return;
    if (!m_DeviceOpen) {
        if (!m_pDevice->Reopen()) return;
        m_DeviceOpen = true;
    }
    OpenChannel();
    if (m_Client >= 0 && m_Lost) {
        m_Lost = false;
        LogMessage("The recorder device is back: client %d\n", m_Client);
    }
}

// Any earlier client is closed first, so the recorder holds one at most. The request buffer serves
// both ways: the encoded filter goes in and the client index comes back in it. A failed or too
// short answer leaves m_Client at -1.
void CCallRecorder::OpenChannel() {
    CloseChannel();
    const char* names[] = {"VCLCTRL"};
    const RecAgentFilter filter = mirel::protocol::RecAgentFilterOf(0, names, 1);
    uint8_t request[mirel::protocol::kRecAgentClientRequestSize] = {};
    mirel::protocol::RecAgentFilterEncode(filter, request);
    DWORD length = sizeof request;
    if (DeviceRequest(RECAGENT_OPEN_CLIENT, request, &length, 0) == 0 &&
        length >= mirel::protocol::kRecAgentClientRequestSize) {
        m_Client = static_cast<int32_t>(
            mirel::le::Get32(request + mirel::protocol::kRecAgentOffClientIndex));
    }
}

// The index is forgotten whether or not the device accepted the close, so it cannot be used twice.
void CCallRecorder::CloseChannel() {
    if (m_Client < 0) return;
    DWORD length = 0;
    DeviceRequest(RECAGENT_CLOSE_CLIENT, nullptr, &length, static_cast<uint32_t>(m_Client));
    m_Client = -1;
}

// Replaces the client's filter. The name count selects the channels: 1 passes the control channel
// alone, 2 adds the audio channel. Control stays in both cases, or a stop record could not arrive
// during a recording.
void CCallRecorder::SetFilter(bool audio) {
    if (m_Client < 0) return;
    const char* names[] = {"VCLCTRL", "VCLOG"};
    const RecAgentFilter filter = mirel::protocol::RecAgentFilterOf(0, names, audio ? 2 : 1);
    uint8_t request[mirel::protocol::kRecAgentFilterSize];
    mirel::protocol::RecAgentFilterEncode(filter, request);
    DWORD length = sizeof request;
    DeviceRequest(RECAGENT_SET_FILTER, request, &length, static_cast<uint32_t>(m_Client));
}

// Creating a file in a folder takes both write and search permission on it, hence the two access
// bits.
bool CCallRecorder::UsableFolder(const std::string& folder) const {
    const std::string local = LinuxPath(folder);
    struct stat st;
    return !local.empty() && ::stat(local.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(local.c_str(), W_OK | X_OK) == 0;
}

void CCallRecorder::ChooseDefaultDirectory() {
    // The user's documents folder (on drive C), then "Recordings" in it.
    const std::string folder = "C:\\My Documents\\Recordings";
    CreateDirectoryPath(folder.c_str());
    if (UsableFolder(folder)) {
        m_Directory = folder;
        return;
    }
    // With no usable default folder the current directory is taken, and "." if even that cannot be
    // read, so m_Directory is not left empty.
    char cwd[MAX_PATH] = {};
    m_Directory = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
}

void CCallRecorder::RepairUnfinishedRecordings() {
    // Only what a recorder noted it was writing when it ended without
    // finishing it (killed, crashed): that file, if it is still the one it
    // wrote and holds nothing but its audio after the header
    // (RepairWavFile). Every other file is the user's and stays as it is.
    m_Notes.TakeLeftBehind([](const RecordingNote& note) {
        uint32_t bytes = 0;
        const mirel::dsound::WavFileState state =
            mirel::dsound::RepairWavFile(note.Path, &note.File, &bytes);
        if (state == mirel::dsound::WavFileState::kUnfinished) {
            LogMessage("Unfinished recording %s repaired: %u bytes of audio\n", note.Path.c_str(),
                       bytes);
        }
        // Out of reach this time (its folder away, no descriptor left): the
        // note stays, and a later start repairs it.
        return state != mirel::dsound::WavFileState::kUnreachable;
    });
}

// Reads the settings again and always returns 1, since each value has a fallback. A recording
// under way keeps its open file; a new folder applies to the next one.
int CCallRecorder::UpdateSettingsResult() {
    const char* key = m_AdapterKey.c_str();
    std::string folder;
    if (!ReadSettingText(key, AdapterSettingId::Directory, &folder, MAX_PATH)) {
        LogMessage("Failed to read settings !");
        ChooseDefaultDirectory();
    } else if (!UsableFolder(folder)) {
        ChooseDefaultDirectory();
    } else {
        m_Directory = folder;
    }
    LogMessage("UpdateSettings>>> szRecordingDirectory - %s", m_Directory.c_str());
    m_AutomationMode = ReadSettingDwordOr(key, AdapterSettingId::AutomationMode, 0);
    LogMessage("UpdateSettings>>> eRAM - %d", static_cast<int>(m_AutomationMode));
    m_DontStartDiskSpaceThreshold =
        ReadSettingDwordOr(key, AdapterSettingId::DontStartDiskSpaceThreshold, 0);
    if (m_DontStartDiskSpaceThreshold == 0) m_DontStartDiskSpaceThreshold = kDefaultDontStart;
    LogMessage("UpdateSettings>>> dwDontStartDiskSpaceThreshold - %d",
               static_cast<int>(m_DontStartDiskSpaceThreshold));
    m_StopDiskSpaceThreshold = ReadSettingDwordOr(key, AdapterSettingId::StopDiskSpaceThreshold, 0);
    if (m_StopDiskSpaceThreshold == 0) m_StopDiskSpaceThreshold = kDefaultStop;
    // Keeps the stop threshold at or below the start threshold, so the subtraction in CheckPeriod
    // cannot wrap. With 8000000 to start and 9000000 to stop, the stop value becomes 8000000.
    m_StopDiskSpaceThreshold = std::min(m_StopDiskSpaceThreshold, m_DontStartDiskSpaceThreshold);
    LogMessage("UpdateSettings>>> dwStopDiskSpaceThreshold - %d",
               static_cast<int>(m_StopDiskSpaceThreshold));
    return 1;
}

// Returns 1 when there is no client, before or after the read, and otherwise m_Closing, which is 0
// until destruction. The window and message are stored first, so that starts and stops found in
// this read are reported to the current page.
int CCallRecorder::Poll(HWND page, UINT recorderMessage) {
    m_GuiWindow = page;
    m_RecorderMessage = recorderMessage;
    // A device that went (vadov ended) or was not there, or a client the
    // device could not give: asked for again on every poll.
    if (m_Client < 0) OpenClient();
    if (m_Client < 0) return 1;
    TakeInHeld();
    return m_Client < 0 ? 1 : static_cast<int>(m_Closing);
}

void CCallRecorder::TakeInHeld() {
    // A nested call would overwrite m_ReadBuffer while ParseRecords is still walking it.
    if (m_Reading) return;
    m_Reading = true;
    DWORD n = 0;
    do {
        // Handling the previous read's records may have changed the filter and found the device
        // gone.
        if (m_Client < 0) break;
        n = kReadBufferSize;
        if (DeviceRequest(RECAGENT_READ, m_ReadBuffer.get(), &n, static_cast<uint32_t>(m_Client)) !=
            0) {
            n = 0;
        }
        n = std::min(n, kReadBufferSize);
        // A read more than half full suggests that more is waiting. A read of 20000 bytes is
        // followed by another, and one of 9000 ends the loop, as does a failed read, which counts
        // as 0.
        if (n > 0) ParseRecords(m_ReadBuffer.get(), n);
    } while (n > kReadBufferSize / 2);
    m_Reading = false;
}

// Each record is a header followed by DataLength bytes. The walk ends at a header or data cut off
// by the end of the read, and the rest is dropped, not kept for the next read. A 44-byte control
// record has a 40-byte header and a 4-byte code, so the next record begins at offset 44.
void CCallRecorder::ParseRecords(const uint8_t* bytes, size_t n) {
    size_t offset = 0;
    while (n - offset >= mirel::protocol::kRecAgentHeaderSize) {
        RecAgentRecordHeader header;
        if (!mirel::protocol::RecAgentHeaderDecode(bytes + offset, n - offset, header)) break;
        // Compared with what is left, so no sum can wrap.
        if (header.DataLength > n - offset - mirel::protocol::kRecAgentHeaderSize) break;
        const uint8_t* data = bytes + offset + mirel::protocol::kRecAgentHeaderSize;
        if (mirel::protocol::RecAgentNameIs(header, "VCLCTRL")) {
            // Data too short for a code gives 0, which OnControlEvent ignores.
            const uint32_t code = header.DataLength >= 4 ? mirel::le::Get32(data) : 0;
            OnControlEvent(RecorderControlRecord{header.Kind, header.DataLength, code});
        } else if (mirel::protocol::RecAgentNameIs(header, "VCLOG")) {
            WriteAudio(data, header.DataLength);
        }
        offset += mirel::protocol::kRecAgentHeaderSize + header.DataLength;
    }
}

void CCallRecorder::OnControlEvent(const RecorderControlRecord& record) {
    if (record.Kind != RECAGENT_KIND_POSTED || record.DataLength < 4 || record.Code < 1 ||
        record.Code > 6) {
        return;
    }
    switch (record.Code) {
        case CET_START_RECORDING:
            LogMessage("CET_START_RECORDING");
            StartRecordingResult();
            break;
        case CET_STOP_RECORDING:
            LogMessage("CET_STOP_RECORDING");
            StopRecordingResult();
            break;
        case CET_LOCAL_CALL_STARTED:
        case CET_PASS_THROUGH_CALL_STARTED:
            LogMessage("CET_LOCAL_CALL_STARTED CET_PASS_THROUGH_CALL_STARTED");
            // Automatic starts need mode 1, and a recording already running is left alone, so a
            // second call start does not open another file.
            if (!m_Recording && m_AutomationMode == 1) StartRecordingResult();
            break;
        case CET_LOCAL_CALL_ENDED:
        case CET_PASS_THROUGH_CALL_ENDED:
            LogMessage("CET_LOCAL_CALL_ENDED CET_PASS_THROUGH_CALL_ENDED");
            // The mode is not asked here: the end of a call also stops a recording that was
            // started by hand.
            if (m_Recording) StopRecordingResult();
            break;
        default:
            break;
    }
}

void CCallRecorder::TellOwner(uint32_t status) {
    if (m_pOwner != nullptr) m_pOwner->SendAgentStatus(status);
}

// The code is 1 for a start and 2 for a stop. Nothing is sent until a poll has supplied a window
// and a message.
void CCallRecorder::TellGui(LPARAM code) {
    if (m_GuiWindow != 0 && m_RecorderMessage != 0) {
        SendToProgram(m_GuiWindow, m_RecorderMessage, 8, code);
    }
}

// Returns 0 when already recording or when refused, and 1 once a file is open. The checks run
// before anything is announced, so a refused start sends no status to the owner or the page.
int CCallRecorder::StartRecordingResult() {
    if (m_Recording) return 0;
    // Without a client no audio could ever arrive: no file, no recording.
    if (m_Client < 0) {
        LogMessage("No recorder client. Recording will NOT be started\n");
        return 0;
    }
    if (GetFreeDiskSpace() < m_DontStartDiskSpaceThreshold) {
        LogMessage("There is not enough space on disk. Recording will NOT be started\n");
        return 0;
    }
    if (!CreateWavFile()) return 0;
    TellOwner(AgentRecording);
    TellGui(1);
    // Recording before the filter is asked for: a device found gone there
    // ends the recording at once.
    m_Recording = 1;
    SetFilter(true);
    return 1;
}

int CCallRecorder::StopRecordingResult() {
    // The owner is told even when nothing was being recorded, while the page hears of actual stops
    // alone.
    TellOwner(AgentNotRecording);
    if (!m_Recording) return 1;
    TellGui(2);
    FinishWavFile();
    SetFilter(false);
    m_Recording = 0;
    return 1;
}

std::tm CCallRecorder::LocalTime() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return tm;
}

// Looks for a free name from the time of the start. If "2006_9_18__14_05_09.wav" exists, attempt 2
// tries "2006_9_18__14_05_09__2.wav", and so on up to 999 attempts. The folder is checked again
// because it may have gone since the settings were read.
bool CCallRecorder::CreateWavFile() {
    if (!UsableFolder(m_Directory)) ChooseDefaultDirectory();
    std::string base = m_Directory;
    if (base.empty() || (base.back() != '\\' && base.back() != '/')) base += "\\";
    base += CallRecordingName(LocalTime());
    std::string path;
    for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
        path = NumberedFileName(base, ".wav", attempt);
        if (m_Wav.OpenNew(path, kRecordingRate)) {
            m_FileName = LinuxPath(path);
            m_SinceCheck = 0;
            mirel::dsound::WavFileId id;
            // A note that cannot be kept costs the later repair, not the recording, so this logs
            // and goes on.
            if (!m_Wav.FileId(&id) || !m_Notes.Keep(m_FileName, id)) {
                LogMessage(
                    "No note of the recording %s can be kept: if the agent ends before it "
                    "is finished, it is not repaired\n",
                    m_FileName.c_str());
            }
            return true;
        }
        // Only a name already taken is worth another number; other errors would meet the next name
        // too.
        if (m_Wav.LastErrno() != EEXIST) break;
    }
    // Refused as a full disk is: said, and not recording.
    const std::string local = LinuxPath(path);
    LogMessage("The recording file %s cannot be created (%s). Recording will NOT be started\n",
               (local.empty() ? path : local).c_str(), std::strerror(m_Wav.LastErrno()));
    return false;
}

void CCallRecorder::FinishWavFile() {
    if (m_Wav.IsOpen()) {
        m_Wav.Close();
        // Removed after the close, so that a process ending in between still leaves the note for
        // the next start.
        m_Notes.Clear();
    }
    m_SinceCheck = 0;
}

// Half the gap between the thresholds, but not below 5000000 bytes. Thresholds of 100000000 and
// 10000000 give 45000000; the defaults give exactly 5000000, about 260 seconds of audio at 19200
// bytes per second.
uint32_t CCallRecorder::CheckPeriod() const {
    return std::max((m_DontStartDiskSpaceThreshold - m_StopDiskSpaceThreshold) / 2,
                    kMinCheckPeriod);
}

void CCallRecorder::WriteAudio(const uint8_t* data, uint32_t length) {
    // Audio that arrives with no file open, such as what was still queued after a stop, is
    // dropped.
    if (!m_Wav.IsOpen() || length == 0) return;
    if (!m_Wav.WriteBytes(data, length)) {
        // What the file took stays; the header is finished so it opens.
        LogMessage("The recording file cannot be written. Recording stopped\n");
        StopRecordingResult();
        return;
    }
    m_SinceCheck += length;
    if (m_SinceCheck >= CheckPeriod()) {
        // Counting starts over whatever the check finds, so the disk is queried once per period
        // and not for every record.
        m_SinceCheck = 0;
        if (GetFreeDiskSpace() < m_StopDiskSpaceThreshold) {
            StopRecordingResult();
            LogMessage("There is not enough space on disk. Recording stopped\n");
        }
    }
}

uint32_t CCallRecorder::GetFreeDiskSpace() {
    if (!UsableFolder(m_Directory)) ChooseDefaultDirectory();
    struct statvfs st;
    const std::string local = LinuxPath(m_Directory);
    // 0 is below both thresholds, which are never zero, so a disk that cannot be queried refuses a
    // start and ends a recording.
    if (local.empty() || ::statvfs(local.c_str(), &st) != 0) return 0;
    const unsigned long long bytes =
        static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_frsize);
    // Clamped because a plain cast would wrap: 4294967296 free bytes would become 0 and look like
    // a full disk.
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}
