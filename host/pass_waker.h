// Wakes the audio endpoints' connections after their streams' passes: one
// thread for the whole process looks for the passes of every stream and
// sets the event of each connection whose stream's signal changed. No
// thread per stream sits between the pass and the connection. While the
// ticks come every 10 ms of the real clock the thread looks on their
// schedule, shortly after each is due, and the tick's passes wake nobody;
// otherwise it waits for the next pass (WaveStream::WaitForPass), and the
// tick wakes it once however many streams it passed. pass_waker.cpp gives
// the times.
#pragma once

#include "host/wave_stream.h"
#include "platform/win32/waitable.h"

namespace mirel::host {

class PassWaker {
  public:
    // From now on event is set after each pass of stream (and on its Wake).
    static void Add(const WaveStream& stream, HANDLE event);
    // Once this returns, event is no longer set.
    static void Remove(HANDLE event);
};

}  // namespace mirel::host
