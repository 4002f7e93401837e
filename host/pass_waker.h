// Wakes the audio endpoints' connections after their streams' passes: one
// thread for the whole process waits for the next pass of any stream
// (WaveStream::WaitForPass) and sets the event of each connection whose
// stream's signal changed. The tick that runs the passes thus wakes one
// thread however many streams it passed, and no thread per stream sits
// between the pass and the connection.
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
