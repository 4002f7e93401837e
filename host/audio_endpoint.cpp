#include "host/audio_endpoint.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/log.h"
#include "host/pass_waker.h"
#include "host/pipe_stream.h"
#include "host/wave_stream.h"
#include "platform/win32/event.h"
#include "platform/win32/waitable.h"
#include "protocol/audio_endpoint_records.h"
#include "protocol/le.h"

namespace mirel::host {

namespace p = mirel::protocol;

namespace {

// One open stream and what its connection's thread needs around it.
class StreamConnection {
  public:
    StreamConnection(NPipe* pipe, HANDLE stop, WaveStream& stream)
        : pipe_(pipe), stop_(stop), stream_(stream), pcm_(p::kAudioPcmMax) {
        wake_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        counted_ = stream_.Counted();
        PassWaker::Add(stream_, wake_);
    }
    ~StreamConnection() {
        PassWaker::Remove(wake_);
        CloseHandle(wake_);
    }
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    // Serves the connection's records until it ends.
    void Run() {
        for (;;) {
            // Render PCM waiting for room goes into the ring first; other
            // records pass it, the next PCM record waits behind it.
            if (pending_ < pcm_length_)
                pending_ += stream_.Write(pcm_.data() + pending_, pcm_length_ - pending_);
            const bool blocked = pending_ < pcm_length_;
            uint32_t ready = 0;
            NPipeGetReadCount(pipe_, &ready);
            bool next_waits = false;
            if (ready >= p::kAudioRecordHeaderSize) {
                p::AudioRecordHeader h{};
                if (!PeekHeader(h)) return;
                next_waits = blocked && h.kind == p::kAudioRecordPcm;
                if (!next_waits) {
                    if (!Record()) return;
                    continue;
                }
            }
            NPipeSetIoWanted(pipe_, next_waits ? 0 : p::kAudioRecordHeaderSize, 0);
            if (!next_waits) {
                NPipeGetReadCount(pipe_, &ready);
                if (ready >= p::kAudioRecordHeaderSize) continue;
            }
            int connected = 0;
            NPipeIsConnected(pipe_, &connected);
            if (!connected) return;
            HANDLE handles[3] = {NPipeGetIoEvent(pipe_), stop_, wake_};
            const DWORD r = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
            if (r == WAIT_OBJECT_0 + 1) return;
            if (r == WAIT_OBJECT_0 + 2 && !AfterPass()) return;
        }
    }

  private:
    // Records go out whole in one write each turn: a header written apart
    // from its data would cost the pipe's thread and the socket a second
    // round per record.
    bool Send(uint32_t kind, const void* data, uint32_t length) {
        return Flush(Compose(0, kind, data, length));
    }
    // Puts a record (length at most kAudioPcmMax) into out_ at offset;
    // returns the offset after it.
    uint32_t Compose(uint32_t offset, uint32_t kind, const void* data, uint32_t length) {
        p::AudioRecordHeaderEncode({kind, length}, out_.data() + offset);
        if (length > 0) std::memcpy(out_.data() + offset + p::kAudioRecordHeaderSize, data, length);
        return offset + static_cast<uint32_t>(p::kAudioRecordHeaderSize) + length;
    }
    bool Flush(uint32_t bytes) {
        return bytes == 0 ||
               PipeWriteAll(pipe_, out_.data(), bytes, stop_, INFINITE) == PipeWait::kDone;
    }
    bool Answer(uint32_t kind, int32_t status) {
        uint8_t data[p::kAudioAnswerSize];
        le::Put32(data, static_cast<uint32_t>(status));
        return Send(kind, data, sizeof data);
    }

    // After a pass: capture PCM, then what the passes moved and lost, in one
    // write. One read takes all the ring holds (it is smaller than a record's
    // room); bytes a pass puts into it afterwards come with that pass's own
    // signal.
    bool AfterPass() {
        uint32_t fill = 0;  // bytes of out_ composed, not yet written
        if (stream_.Capture()) {
            constexpr uint32_t kHead = p::kAudioRecordHeaderSize;
            const uint32_t n = stream_.Read(out_.data() + kHead, p::kAudioPcmMax);
            if (n > 0) {
                p::AudioRecordHeaderEncode({p::kAudioRecordPcm, n}, out_.data());
                fill = kHead + n;
            }
        }
        const WaveStream::Totals now = stream_.Counted();
        if (now.moved != counted_.moved || now.lost != counted_.lost) {
            uint8_t data[p::kAudioMovedSize];
            le::Put32(data, static_cast<uint32_t>(now.moved - counted_.moved));
            le::Put32(data + 4, static_cast<uint32_t>(now.lost - counted_.lost));
            counted_ = now;
            fill = Compose(fill, p::kAudioRecordMoved, data, sizeof data);
        }
        return Flush(fill);
    }

    // The next record's header, checked; false (logged) for one that breaks
    // the rules.
    bool PeekHeader(p::AudioRecordHeader& h) {
        uint8_t head[p::kAudioRecordHeaderSize];
        uint32_t n = sizeof head;
        NPipePeek(pipe_, head, &n);
        if (!p::AudioRecordHeaderDecode(head, n, h) || !p::AudioClientRecordValid(h) ||
            h.kind == p::kAudioRecordOpen || (h.kind == p::kAudioRecordPcm && stream_.Capture())) {
            LogMessage("VADOV: AUDIO: malformed record refused; stream closed");
            return false;
        }
        return true;
    }

    // One record from the client (its header checked by PeekHeader); false
    // ends the connection.
    bool Record() {
        uint8_t head[p::kAudioRecordHeaderSize];
        if (PipeReadExact(pipe_, head, sizeof head, stop_, INFINITE) != PipeWait::kDone)
            return false;
        p::AudioRecordHeader h{};
        p::AudioRecordHeaderDecode(head, sizeof head, h);
        if (h.kind == p::kAudioRecordPcm) {
            if (h.length > 0 &&
                PipeReadExact(pipe_, pcm_.data(), h.length, stop_, INFINITE) != PipeWait::kDone)
                return false;
            pending_ = 0;
            pcm_length_ = h.length;
            return true;
        }
        uint8_t d[p::kAudioFormatSize];
        if (PipeReadExact(pipe_, d, h.length, stop_, INFINITE) != PipeWait::kDone) return false;
        if (h.kind == p::kAudioRecordFormat)
            return Answer(h.kind,
                          stream_.SetFormat(le::Get32(d), le::Get32(d + 4), le::Get32(d + 8)));
        return Answer(h.kind, stream_.SetState(le::Get32(d)));
    }

    NPipe* pipe_;
    HANDLE stop_;
    WaveStream& stream_;
    std::vector<uint8_t> pcm_;  // render PCM not yet in the ring
    uint32_t pending_ = 0;      // of pcm_, bytes already in the ring
    uint32_t pcm_length_ = 0;
    // What goes out: at most a PCM record and a MOVED record.
    std::vector<uint8_t> out_ =
        std::vector<uint8_t>(2 * p::kAudioRecordHeaderSize + p::kAudioPcmMax + p::kAudioMovedSize);
    HANDLE wake_ = nullptr;  // set by the pass waker after each pass
    WaveStream::Totals counted_;
};

}  // namespace

AudioEndpoint::AudioEndpoint(std::u16string filter, std::string pipe_name)
    : filter_(std::move(filter)),
      connections_(std::move(pipe_name), [this](NPipe* pipe, HANDLE stop) { Serve(pipe, stop); }) {}

void AudioEndpoint::Serve(NPipe* pipe, HANDLE stop) {
    uint8_t head[p::kAudioRecordHeaderSize];
    if (PipeReadExact(pipe, head, sizeof head, stop, INFINITE) != PipeWait::kDone) return;
    p::AudioRecordHeader h{};
    p::AudioRecordHeaderDecode(head, sizeof head, h);
    if (h.kind != p::kAudioRecordOpen || !p::AudioClientRecordValid(h)) {
        LogMessage("VADOV: AUDIO: malformed open request refused");
        return;
    }
    uint8_t body[p::kAudioOpenRequestSize];
    if (PipeReadExact(pipe, body, sizeof body, stop, INFINITE) != PipeWait::kDone) return;
    p::AudioOpenRequest open{};
    p::AudioOpenDecode(body, sizeof body, open);

    std::unique_ptr<WaveStream> stream;
    const int32_t status = WaveStream::Open(filter_.c_str(), open, &stream);
    uint8_t answer[p::kAudioRecordHeaderSize + p::kAudioAnswerSize];
    p::AudioRecordHeaderEncode({p::kAudioRecordOpen, p::kAudioAnswerSize}, answer);
    le::Put32(answer + p::kAudioRecordHeaderSize, static_cast<uint32_t>(status));
    if (PipeWriteAll(pipe, answer, sizeof answer, stop, INFINITE) != PipeWait::kDone) return;
    if (stream == nullptr) {
        PipeDrain(pipe, stop, INFINITE);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(streamsMutex_);
        streams_.push_back(stream.get());
    }
    StreamConnection(pipe, stop, *stream).Run();
    const WaveStream::Totals t = stream->Counted();
    std::lock_guard<std::mutex> lock(streamsMutex_);
    streams_.erase(std::find(streams_.begin(), streams_.end(), stream.get()));
    closed_[stream->Capture() ? 1 : 0] = std::to_string(t.moved) + "/" + std::to_string(t.lost);
}

std::string AudioEndpoint::Figures() const {
    const std::string name(filter_.begin(), filter_.end());
    std::string out;
    std::lock_guard<std::mutex> lock(streamsMutex_);
    for (const WaveStream* s : streams_) {
        const WaveStream::Totals t = s->Counted();
        out += " " + name + (s->Capture() ? ".capture=" : ".render=") + std::to_string(t.moved) +
               "/" + std::to_string(t.lost) + "/" + std::to_string(s->Queued());
    }
    if (!closed_[0].empty()) out += " " + name + ".render.closed=" + closed_[0];
    if (!closed_[1].empty()) out += " " + name + ".capture.closed=" + closed_[1];
    return out;
}

}  // namespace mirel::host
