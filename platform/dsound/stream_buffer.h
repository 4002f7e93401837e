// One DirectSound buffer as the device moves it: a ring of bytes with a
// cursor that the audio pump advances with platform/clock while the buffer
// runs. A capture buffer's cursor writes what the device hears into the
// ring; a playback buffer's cursor hands what it passes to the device. The
// program reads and writes the ring through two-part locks, and position
// notifications set their events when the cursor passes their offsets.
//
// The pump moves every running buffer to the clock's time: on the virtual
// clock from the clock's advance listener (so a test's Advance has moved
// every cursor and set every event before it returns), on the real clock
// from a thread every 10 ms. Positions are whole blocks of the format.
// A playback device that cannot take the bytes yet (its queue full) holds
// the cursor where it stopped taking; the cursor goes on from there at the
// clock's pace once the device takes again, so the program's notifications
// and refills follow the held cursor and nothing it wrote is skipped. A
// capture device whose audio comes late holds the cursor too, but keeps the
// clock's schedule: the late audio is taken as soon as it is there, so the
// cursor catches up with the clock as the device's source does.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dsound/audio_back_end.h"
#include "platform/winbase/windows_types.h"

namespace mirel::dsound {

struct PositionNotify {
    DWORD offset;
    void* event;  // HANDLE of an event
};

class StreamBuffer {
  public:
    StreamBuffer(bool capture, uint32_t size, const PcmFormat& format,
                 std::shared_ptr<AudioBackEnd> backEnd);
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    uint32_t Size() const { return static_cast<uint32_t>(ring_.size()); }
    const PcmFormat& Format() const { return format_; }

    // Replaces the notifications; false for an offset past the buffer (or
    // the buffer running).
    bool SetNotifications(const PositionNotify* positions, uint32_t count);
    void Start(bool looping);
    void Stop();
    bool IsRunning() const;
    bool IsLooping() const;
    // The cursor, and for playback the write cursor 10 ms ahead of it.
    uint32_t Cursor() const;
    uint32_t WriteCursor() const;
    // Playback: moves the cursor (from now on, when running).
    void SetCursor(uint32_t offset);
    // The two parts of bytes bytes from offset; false when they do not fit.
    bool Lock(uint32_t offset, uint32_t bytes, void** part1, DWORD* size1, void** part2,
              DWORD* size2);

    // The pump: moves the cursor to the clock's time now_ns and adds the
    // events of the notifications passed to events (at most capacity in
    // all); the pump sets them once every buffer has moved, so a program
    // woken by one sees every buffer at the same time.
    void Pump(int64_t now_ns, void** events, uint32_t* count, uint32_t capacity);

  private:
    uint64_t BytesAt(int64_t now_ns) const;

    const bool capture_;
    const PcmFormat format_;
    std::shared_ptr<AudioBackEnd> backEnd_;
    std::vector<uint8_t> ring_;

    mutable std::mutex mutex_;
    std::vector<PositionNotify> notify_;
    bool running_ = false;
    bool looping_ = false;
    uint32_t cursor_ = 0;
    int64_t startNs_ = 0;
    uint64_t moved_ = 0;  // bytes moved since startNs_
};

}  // namespace mirel::dsound
