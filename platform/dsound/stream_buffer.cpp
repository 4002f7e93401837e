/*
 * Moves DirectSound-style ring buffers at the pace of the clock. Each StreamBuffer registers with
 * one shared AudioPump for its whole life, and the pump calls Pump on them all, from a clock
 * listener or from its own thread. Pump works out how many bytes are due since startNs_, passes
 * them between the ring and the back end, and collects the events of the offsets it crosses. The
 * pump's mutex is taken before a buffer's, so code that holds a buffer's mutex must not call Add
 * or Remove.
 */
#include "platform/dsound/stream_buffer.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/clock/clock.h"
#include "platform/win32/event.h"

namespace mirel::dsound {

namespace {

constexpr int64_t kPumpPeriodNs = 10'000'000;
constexpr uint32_t kMaxEvents = 256;

// Every buffer that exists, moved by the clock.
class AudioPump {
  public:
    static AudioPump& Instance() {
        static AudioPump* pump = new AudioPump();  // lives past static teardown
        return *pump;
    }

    void Add(StreamBuffer* buffer) {
        std::lock_guard<std::mutex> lock(mutex_);
        buffers_.push_back(buffer);
        // Only the first buffer starts the listener or the thread; later ones share it.
        if (buffers_.size() != 1) return;
        if (mirel::clock::IsVirtual()) {
            listener_ = mirel::clock::AddAdvanceListener([this](int64_t now) { PumpAll(now); });
        } else {
            stop_ = false;
            thread_ = std::thread([this] { Run(); });
        }
    }

    void Remove(StreamBuffer* buffer) {
        std::thread done;
        int listener = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::erase(buffers_, buffer);
            if (!buffers_.empty()) return;
            listener = listener_;
            listener_ = -1;
            stop_ = true;
            // The thread is moved out under the lock but joined after it: PumpAll takes mutex_, so
            // a join with it held could wait forever.
            done = std::move(thread_);
        }
        if (listener >= 0) mirel::clock::RemoveAdvanceListener(listener);
        if (done.joinable()) done.join();
    }

  private:
    void PumpAll(int64_t now) {
        void* events[kMaxEvents];
        uint32_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (StreamBuffer* b : buffers_) b->Pump(now, events, &count, kMaxEvents);
        }
        // The events are set with no lock held, so a woken thread can call into the buffers
        // without waiting for this pass.
        for (uint32_t i = 0; i < count; ++i) SetEvent(events[i]);
    }

    void Run() {
        while (!stop_.load()) {
            // The sleep comes before stop_ is read again, so a Remove that joins this thread can
            // wait for about a period.
            mirel::clock::SleepNs(kPumpPeriodNs);
            PumpAll(mirel::clock::NowNs());
        }
    }

    std::mutex mutex_;
    std::vector<StreamBuffer*> buffers_;
    // -1 while no listener is registered, as on the real clock.
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The most bytes handed to a back end at once.
constexpr uint64_t kMaxChunk = 4096;

}  // namespace

// size and the format's blockAlign must not be 0, since the cursor arithmetic divides by both. Add
// comes last, once every member is ready to be pumped.
StreamBuffer::StreamBuffer(bool capture, uint32_t size, const PcmFormat& format,
                           std::shared_ptr<AudioBackEnd> backEnd)
    : capture_(capture), format_(format), backEnd_(std::move(backEnd)), ring_(size, 0) {
    AudioPump::Instance().Add(this);
}

StreamBuffer::~StreamBuffer() {
    // Remove waits for a pass in progress, as PumpAll holds the pump's mutex throughout, so no
    // Pump touches the members once they are destroyed.
    AudioPump::Instance().Remove(this);
}

bool StreamBuffer::SetNotifications(const PositionNotify* positions, uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return false;
    for (uint32_t i = 0; i < count; ++i) {
        // All entries are checked before any is stored, so a refused call leaves the old list in
        // place. A count of 0 clears it.
        if (positions[i].offset >= ring_.size() || positions[i].event == nullptr) return false;
    }
    notify_.assign(positions, positions + count);
    return true;
}

void StreamBuffer::Start(bool looping) {
    std::lock_guard<std::mutex> lock(mutex_);
    looping_ = looping;
    // A running buffer takes the new looping flag but keeps its schedule. A stopped one goes on
    // from cursor_, which Stop leaves where it was.
    if (running_) return;
    running_ = true;
    startNs_ = mirel::clock::NowNs();
    moved_ = 0;
}

void StreamBuffer::Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
}

bool StreamBuffer::IsRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

bool StreamBuffer::IsLooping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return looping_;
}

uint32_t StreamBuffer::Cursor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cursor_;
}

uint32_t StreamBuffer::WriteCursor() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || capture_) return cursor_;
    // A hundredth of a second, cut to whole blocks: 88200 bytes per second with blocks of 4 gives
    // 882, then 880.
    const uint32_t lead = format_.bytesPerSecond / 100 / format_.blockAlign * format_.blockAlign;
    return static_cast<uint32_t>((cursor_ + uint64_t{lead}) % ring_.size());
}

void StreamBuffer::SetCursor(uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    cursor_ = offset % static_cast<uint32_t>(ring_.size());
    // Rounds down to a block: with a ring of 1000 and blocks of 4, offset 1006 wraps to 6 and
    // becomes 4.
    cursor_ -= cursor_ % format_.blockAlign;
    startNs_ = mirel::clock::NowNs();
    // moved_ counts from startNs_, so the two are reset together; otherwise Pump would compare
    // bytes of different starts.
    moved_ = 0;
}

bool StreamBuffer::Lock(uint32_t offset, uint32_t bytes, void** part1, DWORD* size1, void** part2,
                        DWORD* size2) {
    const uint32_t size = Size();
    if (offset >= size || bytes > size || bytes == 0) return false;
    // For a ring of 1000, 300 bytes from offset 900 give 100 at the end and 200 at the start. If
    // they wrap and part2 is null, the call returns false with the first part already filled in.
    const uint32_t first = std::min(bytes, size - offset);
    *part1 = ring_.data() + offset;
    *size1 = first;
    if (part2 != nullptr) *part2 = first < bytes ? ring_.data() : nullptr;
    if (size2 != nullptr) *size2 = bytes - first;
    return part2 != nullptr || first == bytes;
}

uint64_t StreamBuffer::BytesAt(int64_t now_ns) const {
    if (now_ns <= startNs_) return 0;
    // 128 bits because nanoseconds times the rate would pass 64 bits after about four days at
    // 48000 Hz. Counting from startNs_ each time keeps rounding from adding up: 10 ms at 11025 Hz
    // is 110 samples, 20 ms is 220.
    const auto elapsed = static_cast<unsigned __int128>(now_ns - startNs_);
    const auto samples = static_cast<uint64_t>(elapsed * format_.sampleRate / 1'000'000'000u);
    return samples * format_.blockAlign;
}

void StreamBuffer::Pump(int64_t now_ns, void** events, uint32_t* count, uint32_t capacity) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_) return;
        const uint64_t target = BytesAt(now_ns);
        const uint32_t size = Size();
        while (moved_ < target && running_) {
            // A piece ends at the ring's end at the latest. With a ring of 10000, the cursor at
            // 9000 and 5000 bytes due, a looping buffer moves 1000, then 4000 from offset 0.
            const auto want = static_cast<uint32_t>(
                std::min<uint64_t>({target - moved_, size - cursor_, kMaxChunk}));
            // The outer min holds n to want, so cursor_ cannot pass size and miss the wrap test
            // below.
            const uint32_t n = std::min(capture_ ? backEnd_->Capture(ring_.data() + cursor_, want)
                                                 : backEnd_->Render(ring_.data() + cursor_, want),
                                        want);
            for (const PositionNotify& p : notify_) {
                // Tested before cursor_ moves, over a range without its end: 4096 bytes from 0
                // leave offset 4096 to the next piece, and n = 0 matches nothing.
                if (p.offset >= cursor_ && p.offset < cursor_ + n && *count < capacity) {
                    events[(*count)++] = p.event;
                }
            }
            moved_ += n;
            cursor_ += n;
            if (cursor_ == size) {
                cursor_ = 0;
                // Ends the loop too, so a buffer that does not loop stops with its cursor back at
                // 0.
                if (!looping_) running_ = false;
            }
            if (n < want) {
                // The device holds the cursor. Playback goes on from here at
                // the clock's pace, late by the time held, skipping nothing.
                // Capture keeps the clock's schedule: the audio that comes
                // late is taken as soon as it is there (the device's source
                // catches up after a hold-up).
                if (!capture_) {
                    startNs_ = now_ns;
                    moved_ = 0;
                }
                // Trying again at once would spin with the mutex held; the next pass asks the
                // device again.
                break;
            }
        }
    }
}

}  // namespace mirel::dsound
