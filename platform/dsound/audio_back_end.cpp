/*
 * Picks the back end for a device and moves its PCM bytes. OpenAudioBackEnd walks the device
 * table, and the first row that fits the direction and GUID settles the result: a WAV file wins
 * over an endpoint socket, and silence is the last resort. A buffer's format then goes through
 * Attach before bytes flow. The WAV classes do no conversion, so Attach turns away formats they
 * cannot pass through unchanged.
 */
#include "platform/dsound/audio_back_end.h"

#include <sys/stat.h>

#include <cstring>

#include "platform/dsound/audio_device_table.h"
#include "platform/dsound/endpoint_back_end.h"

namespace mirel::dsound {

namespace {

// The filter of an endpoint row whose socket is there ("Wave2" of
// ".../VoIPAudio.Wave2"), else empty.
std::string EndpointFilter(const AudioDeviceRow& row) {
    static const std::string kPrefix = "VoIPAudio.";
    const size_t slash = row.interface_path.rfind('/');
    const std::string base =
        slash == std::string::npos ? row.interface_path : row.interface_path.substr(slash + 1);
    // A bare "VoIPAudio." is refused too, since it would leave an empty filter, which the caller
    // reads as no endpoint.
    if (base.size() <= kPrefix.size() || base.compare(0, kPrefix.size(), kPrefix) != 0) return "";
    struct stat st;
    if (::stat(row.interface_path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
    return base.substr(kPrefix.size());
}

bool Is16BitMonoPcm(const PcmFormat& f) {
    return f.channels == 1 && f.bitsPerSample == 16 && f.blockAlign == 2 && f.sampleRate != 0;
}

}  // namespace

uint32_t NullBackEnd::Capture(uint8_t* out, uint32_t size) {
    std::memset(out, 0, size);
    return size;
}

bool WavSourceBackEnd::Open(const std::string& path, std::string& error) {
    if (!reader_.Open(path, error)) return false;
    const WavLayout& l = reader_.Layout();
    if (l.formatTag != 1 || l.channels != 1 || l.bitsPerSample != 16) {
        error = path + ": not 16-bit mono PCM";
        reader_.Close();
        return false;
    }
    return true;
}

bool WavSourceBackEnd::Attach(const PcmFormat& format) {
    // The layout is known only after Open has succeeded, so Open comes first.
    return Is16BitMonoPcm(format) && format.sampleRate == reader_.Layout().sampleRate;
}

uint32_t WavSourceBackEnd::Capture(uint8_t* out, uint32_t size) {
    const uint32_t n = reader_.Read(out, size);
    // Past the end of the file the rest is zeroed and counted as heard, so the cursor keeps
    // moving: with size 320 and 100 bytes left, 220 bytes are silence.
    std::memset(out + n, 0, size - n);
    return size;
}

bool WavSinkBackEnd::Attach(const PcmFormat& format) {
    if (!Is16BitMonoPcm(format)) return false;
    // A nonzero rate_ means the file is already open, so later buffers must match its rate. A
    // failed open leaves rate_ at 0, and the next Attach tries again.
    if (rate_ != 0) return format.sampleRate == rate_;
    if (!writer_.Open(path_, format.sampleRate)) return false;
    rate_ = format.sampleRate;
    return true;
}

uint32_t WavSinkBackEnd::Capture(uint8_t* out, uint32_t size) {
    std::memset(out, 0, size);
    return size;
}

uint32_t WavSinkBackEnd::Render(const uint8_t* bytes, uint32_t size) {
    writer_.WriteBytes(bytes, size);
    return size;
}

std::unique_ptr<AudioBackEnd> OpenAudioBackEnd(const uint8_t guid[16], bool capture) {
    static const uint8_t kZero[16] = {};
    const bool any = std::memcmp(guid, kZero, 16) == 0;
    for (const AudioDeviceRow& row : AudioDeviceTable()) {
        if (capture ? !row.wave_in : !row.wave_out) continue;
        if (!any && std::memcmp(row.guid, guid, 16) != 0) continue;
        AudioDeviceFiles files;
        GetAudioDeviceFiles(row.name, &files);
        if (capture && !files.capture_wav.empty()) {
            auto source = std::make_unique<WavSourceBackEnd>();
            std::string error;
            // An unusable file fails the whole call instead of falling back to silence.
            if (!source->Open(files.capture_wav, error)) return nullptr;
            return source;
        }
        if (!capture && !files.render_wav.empty()) {
            return std::make_unique<WavSinkBackEnd>(files.render_wav);
        }
        const std::string filter = EndpointFilter(row);
        if (!filter.empty()) return std::make_unique<EndpointBackEnd>(filter, capture);
        return std::make_unique<NullBackEnd>();
    }
    if (any) return std::make_unique<NullBackEnd>();
    return nullptr;
}

}  // namespace mirel::dsound
