/*
 * Answers which audio devices exist, either from a table handed in by the caller or from the
 * endpoint sockets present at that moment. Socket results are not kept, so a call without a set
 * table looks at the file system again. One mutex guards the set table and a separate map of WAV
 * files keyed by device name; clearing one leaves the other alone.
 */
#include "platform/dsound/audio_device_table.h"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>

#include "platform/win32/pipe_path.h"

namespace mirel::dsound {

namespace {

std::mutex g_mutex;
std::optional<std::vector<AudioDeviceRow>> g_table;
std::map<std::string, AudioDeviceFiles> g_files;

bool IsSocket(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Writes an id only when all 16 bytes are zero, so a row that brings its own keeps it. The index
// goes in low byte first: row 258 gets byte 12 = 2 and byte 13 = 1.
void FillGuid(AudioDeviceRow& row, uint32_t index) {
    for (uint8_t b : row.guid) {
        if (b != 0) return;
    }
    // A stable id per row: a fixed prefix, then the row's index.
    static const uint8_t kPrefix[12] = {0x4d, 0x69, 0x72, 0x65, 0x6c, 0x41,
                                        0x75, 0x64, 0x69, 0x6f, 0x00, 0x00};
    for (int i = 0; i < 12; ++i) row.guid[i] = kPrefix[i];
    row.guid[12] = static_cast<uint8_t>(index);
    row.guid[13] = static_cast<uint8_t>(index >> 8);
}

std::vector<AudioDeviceRow> EndpointRows() {
    std::vector<AudioDeviceRow> rows;
    std::string dir;
    DWORD error = 0;
    if (!mirel::win32::PipeDirectory(&dir, &error)) return rows;
    struct Endpoint {
        const char* socket;
        const char* name;
    };
    static const Endpoint kEndpoints[] = {{"VoIPAudio.Wave1", kSoftphoneDeviceName},
                                          {"VoIPAudio.Wave2", kIvrDeviceName}};
    uint32_t wave_id = 0;
    for (const Endpoint& e : kEndpoints) {
        const std::string path = dir + "/" + e.socket;
        // A missing endpoint uses up no number: with only Wave2's socket present, Wave2 becomes
        // row 0 with wave_id 0.
        if (!IsSocket(path)) continue;
        AudioDeviceRow row;
        row.name = e.name;
        row.wave_id = wave_id++;
        row.interface_path = path;
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

std::vector<AudioDeviceRow> AudioDeviceTable() {
    std::vector<AudioDeviceRow> rows;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_table.has_value()) rows = *g_table;
    }
    if (rows.empty() && !g_table.has_value()) rows = EndpointRows();
    for (size_t i = 0; i < rows.size(); ++i) FillGuid(rows[i], static_cast<uint32_t>(i));
    return rows;
}

void SetAudioDeviceTable(const std::vector<AudioDeviceRow>& rows) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty vector still counts as a set table: callers then get no rows, not the endpoints.
    g_table = rows;
}

void ClearAudioDeviceTable() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_table.reset();
}

std::string DeviceInterfacePath(const AudioDeviceRow& row) {
    static const std::string kEndpoint = "VoIPAudio.";
    // For a path ending in VoIPAudio.Wave2 the text after the last match is Wave2, which becomes
    // the end of the reported path.
    const size_t at = row.interface_path.rfind(kEndpoint);
    if (at == std::string::npos) return row.interface_path;
    return "\\\\?\\ROOT#VoIPAudio#0000#{55280429-413E-460f-A31A-E19314823119}\\" +
           row.interface_path.substr(at + kEndpoint.size());
}

void SetAudioDeviceFiles(const std::string& name, const AudioDeviceFiles& files) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_files[name] = files;
}

bool GetAudioDeviceFiles(const std::string& name, AudioDeviceFiles* files) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_files.find(name);
    // An unknown name leaves the caller's struct as it was.
    if (it == g_files.end()) return false;
    *files = it->second;
    return true;
}

void ClearAudioDeviceFiles() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_files.clear();
}

}  // namespace mirel::dsound
