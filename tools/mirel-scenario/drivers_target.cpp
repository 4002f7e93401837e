/*
 * Plays and records wave filter streams and reads recorder agent clients, against drivers loaded
 * in the runner's own process. The base CompanionDrivers sets the device backend and loads the
 * drivers, and Start refuses when that left an error. EndpointAudio and RecAgent, accepted only
 * once started, fill streams_ and clients_. Tick runs the USB target first and then Serve, which
 * walks both, so the programs see what that tick produced.
 */
#include "tools/mirel-scenario/drivers_target.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/rec_agent_device.h"
#include "drivers/MrlRecAgent/mrl_rec_agent_device.h"
#include "drivers/jxvad/jxvad_adapter.h"
#include "host/wave_stream.h"
#include "platform/kernel/unicode_string.h"
#include "platform/win32/device_io.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/ioctl_request.h"
#include "protocol/le.h"
#include "protocol/rec_agent.h"
#include "sim/card/wav_reader.h"
#include "sim/card/wav_writer.h"
#include "tools/mirel-recagent/record_dump.h"
#include "tools/mirel-scenario/scenario_recordings.h"

namespace mirel::scenario {

namespace {

namespace p = mirel::protocol;

// The largest read one device request carries.
constexpr DWORD kReadRoom =
    mirel::win32::kDeviceIoMaxBuffer - static_cast<DWORD>(p::kIoctlHeaderSize);
// Reads per client after a tick, and when it stops (a live call keeps adding).
constexpr int kReadsPerTick = 8;
constexpr int kDrainReads = 64;

// The prefix, eight digits and the terminator take 11 of the 16 characters.
std::string Hex(uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", status);
    return text;
}

}  // namespace

CompanionDrivers::CompanionDrivers() {
    // Device requests go through this backend, so it is set before either driver loads. It points
    // at a member, so the destructor has to take it back.
    mirel::win32::SetDeviceBackend(&backend_);
    // The recorder agent is an automatic-start service: it comes first, so
    // the adapter's driver links to it as it loads.
    MrlRecAgentRegisterService();
    UNICODE_STRING service;
    RtlInitUnicodeString(&service, kMrlRecAgentServicePath);
    recorder_ = NT_SUCCESS(ZwLoadDriver(&service));
    if (!recorder_) loadError_ = "the recorder agent driver did not load";
    // Installed before the adapter's device reports its child audio device.
    if (!NT_SUCCESS(JxvadInstall(&jxvad_))) {
        // Null is what the destructor tests, so a failed install is not uninstalled. The message
        // below replaces one left by the recorder agent.
        jxvad_ = nullptr;
        loadError_ = "the virtual audio driver did not load";
    }
}

// Undoes the constructor in reverse order: virtual audio driver, recorder agent, backend. A driver
// that did not load is skipped.
CompanionDrivers::~CompanionDrivers() {
    if (jxvad_ != nullptr) JxvadUninstall(jxvad_);
    if (recorder_) {
        UNICODE_STRING service;
        RtlInitUnicodeString(&service, kMrlRecAgentServicePath);
        ZwUnloadDriver(&service);
    }
    mirel::win32::SetDeviceBackend(nullptr);
}

// A stream of a wave filter: a file played, or a recording.
struct DriversTarget::Stream {
    std::string filter;
    bool play = true;
    uint32_t rate = 0;
    std::unique_ptr<mirel::host::WaveStream> wave;
    std::vector<uint8_t> pcm;  // play: the file's samples, little-endian
    size_t written = 0;        // play: bytes handed to the ring
    mirel::sim::WavWriter file;
    uint64_t moved = 0;         // bytes the passes moved up to the last tick
    int64_t movedPerTick = -1;  // what the last tick moved (-1: not told yet)
    bool done = false;
};

// A recorder agent client of the runner's process.
struct DriversTarget::Client {
    int index = -1;
    bool paused = false;
    // Null when no raw file was asked for. Client has no destructor that closes it, so whoever
    // drops a client closes it first; dump writes to the same handle.
    std::FILE* raw = nullptr;
    mirel::recagent::RecordDump dump{nullptr, nullptr};
};

DriversTarget::DriversTarget() = default;

DriversTarget::~DriversTarget() {
    // The programs end before the drivers go.
    for (auto& [id, c] : clients_) {
        RecAgentCloseClient(c->index);
        // Each client's start called RecAgentOpen once, so there is one close per client.
        RecAgentClose();
        if (c->raw != nullptr) std::fclose(c->raw);
    }
    clients_.clear();
    streams_.clear();
}

void DriversTarget::Say(const std::string& line) {
    if (sink) sink(Event{Event::kTrace, tick_, mirel::protocol::ImmZero(), line, {}});
}

bool DriversTarget::Start(std::string& error) {
    // The comma expression stores the reason and then yields false; the other refusals here use
    // the same form.
    if (!LoadError().empty()) return error = LoadError(), false;
    return UsbTarget::Start(error);
}

void DriversTarget::Tick(int16_t* ear) {
    // Counted first, so the lines told while serving carry the number of the tick just run; lines
    // before the first tick carry 0.
    ++tick_;
    UsbTarget::Tick(ear);
    Serve();
}

void DriversTarget::Serve() {
    for (auto& s : streams_) ServeStream(*s);
    // Finished streams go only after the loop, since erasing inside it would invalidate the
    // iteration.
    std::erase_if(streams_, [](const std::unique_ptr<Stream>& s) { return s->done; });
    for (auto& [id, c] : clients_) {
        if (!c->paused) Read(*c, kReadsPerTick);
    }
}

void DriversTarget::ServeStream(Stream& s) {
    const uint64_t moved = s.wave->Counted().moved;
    // The counter is a running total: 1920 now after 960 at the last tick gives 960. Since
    // movedPerTick starts at -1, the first tick is told even when it moved nothing.
    const int64_t perTick = static_cast<int64_t>(moved - s.moved);
    s.moved = moved;
    // What a tick moves, told when it changes.
    if (perTick != s.movedPerTick) {
        s.movedPerTick = perTick;
        Say("audio: " + s.filter + (s.play ? " render" : " capture") + " moves " +
            std::to_string(perTick) + " bytes per tick");
    }
    if (s.play) {
        // Write may take less than it is offered; written advances by what it took, and the rest
        // is offered at the next tick.
        if (s.written < s.pcm.size())
            s.written += s.wave->Write(s.pcm.data() + s.written,
                                       static_cast<uint32_t>(s.pcm.size() - s.written));
        // Handing over the last byte is not the end: the ring must also be empty, or setting the
        // state to 0 would stop the stream with samples still queued.
        if (s.written == s.pcm.size() && s.wave->Queued() == 0) {
            s.wave->SetState(0);
            Say("audio: " + s.filter + " played " + std::to_string(s.pcm.size()) + " bytes");
            s.done = true;
        }
        return;
    }
    // A ring holds 32768 bytes at most: one read takes it whole.
    uint8_t pcm[32768];
    // The recording branch does not set done, so a recording stays in streams_ until the target is
    // destroyed.
    const uint32_t got = s.wave->Read(pcm, sizeof pcm);
    if (got > 0) s.file.WriteBytes(pcm, got);
}

bool DriversTarget::EndpointAudio(const EndpointAudioCommand& c, std::string& error) {
    if (!Started()) return error = "audio after start", false;
    auto s = std::make_unique<Stream>();
    s->filter = c.filter;
    s->play = c.play;
    if (c.play) {
        std::vector<int16_t> samples;
        if (!mirel::sim::ReadWav(c.path, s->rate, samples, error)) return false;
        // Two bytes per sample: three samples make 6 bytes, written at offsets 0, 2 and 4.
        s->pcm.resize(samples.size() * 2);
        for (size_t i = 0; i < samples.size(); ++i)
            mirel::le::Put16(s->pcm.data() + 2 * i, static_cast<uint16_t>(samples[i]));
    } else {
        s->rate = c.rate;
    }
    const std::u16string filter(c.filter.begin(), c.filter.end());
    const int32_t status = mirel::host::WaveStream::Open(
        filter.c_str(), {c.play ? p::kAudioRender : p::kAudioCapture, s->rate, 1, 16}, &s->wave);
    if (status != 0) {
        // A refused recording writes no file (it would only hold a header),
        // and one left by an earlier run goes.
        if (std::error_code ignored; !c.play) std::filesystem::remove(c.path, ignored);
        Say("audio: " + c.filter + " refused " + std::to_string(s->rate) + " Hz: status " +
            Hex(static_cast<uint32_t>(status)));
        // A refused format is an outcome the scenario can check, not a failed command, so it is
        // told as a trace line and the stream is dropped.
        return true;
    }
    // Opened only after the filter accepted the stream, so a refusal creates no file.
    if (!c.play && !s->file.Open(c.path, c.rate))
        return error = CannotWrite(c.path, s->file.LastErrno()), false;
    // The ring is filled before the state changes, so the first pass already finds samples. What
    // does not fit is left for ServeStream.
    if (c.play) s->written = s->wave->Write(s->pcm.data(), static_cast<uint32_t>(s->pcm.size()));
    s->wave->SetState(3);
    Say("audio: " + c.filter + (c.play ? " playing " : " recording ") + std::to_string(s->rate) +
        " Hz");
    streams_.push_back(std::move(s));
    return true;
}

void DriversTarget::Read(Client& c, int reads) {
    std::vector<uint8_t> buffer(kReadRoom);
    for (int i = 0; i < reads; ++i) {
        // Set again for each request, because the call takes the room in it and leaves the byte
        // count there. A failed or empty read ends the loop early.
        DWORD length = kReadRoom;
        if (!RecAgentRead(c.index, buffer.data(), &length) || length == 0) return;
        c.dump.Take(buffer.data(), length);
    }
}

bool DriversTarget::RecAgent(const RecAgentCommand& command, std::string& error) {
    if (!Started()) return error = "recagent after start", false;
    auto found = clients_.find(command.id);
    // Any verb other than start needs an existing client; what is not pause is handled as the
    // stop.
    if (command.verb != RecAgentCommand::kStart) {
        if (found == clients_.end()) return error = "no recagent " + command.id, false;
        Client& c = *found->second;
        if (command.verb == RecAgentCommand::kPause) {
            // Serve skips the client from now on, so its records wait in the driver until the stop
            // reads them.
            c.paused = true;
            return true;
        }
        // The last read comes before the close, for a paused client too, and is bounded because a
        // live call keeps adding records.
        Read(c, kDrainReads);
        RecAgentCloseClient(c.index);
        RecAgentClose();
        // Buffered data may reach the disk only at fclose, so its result counts as well as RawOk.
        // Without a raw file there is nothing to fall short.
        const bool written = c.raw == nullptr || (std::fclose(c.raw) == 0 && c.dump.RawOk());
        c.raw = nullptr;
        Say("recagent: " + command.id + " " + std::to_string(c.dump.Records()) + " records, " +
            std::to_string(c.dump.Bytes()) + " bytes" + (written ? "" : ", the raw file is short"));
        // Erased last, because c refers to the client this entry owns.
        clients_.erase(found);
        return true;
    }
    if (found != clients_.end()) return error = "recagent " + command.id + " runs", false;
    auto c = std::make_unique<Client>();
    // Opened before the driver is asked for anything, so a path that cannot be written leaves no
    // client to undo.
    if (!command.raw.empty() && (c->raw = std::fopen(command.raw.c_str(), "wb")) == nullptr)
        return error = CannotWrite(command.raw, errno), false;
    c->dump = mirel::recagent::RecordDump(nullptr, c->raw);
    const std::string id = command.id;
    // The callback outlives this call, so it holds its own copy of the id.
    c->dump.OnTrace(
        [this, id](const std::string& text) { Say("recagent: " + id + " TRACE " + text); });
    // These pointers borrow the strings of command, which stay alive until this call returns.
    std::vector<const char*> names;
    for (const std::string& n : command.names) names.push_back(n.c_str());
    const RecAgentFilter filter = mirel::protocol::RecAgentFilterOf(0, names.data(), names.size());
    if (!RecAgentOpen()) {
        if (c->raw != nullptr) std::fclose(c->raw);
        return error = "the recorder agent device is not there", false;
    }
    // With no names a null filter is passed instead of an empty one. On failure the device open
    // above is undone and the raw file closed.
    if (!RecAgentOpenClient(&c->index, names.empty() ? nullptr : &filter)) {
        RecAgentClose();
        if (c->raw != nullptr) std::fclose(c->raw);
        return error = "the recorder agent driver has no free client", false;
    }
    Say("recagent: " + id + " client " + std::to_string(c->index) + " open");
    // Added only when fully open, so Serve and the destructor do not meet a half-started client.
    clients_.emplace(id, std::move(c));
    return true;
}

}  // namespace mirel::scenario
