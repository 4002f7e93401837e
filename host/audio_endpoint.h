// The audio endpoints of the virtual audio device: a socket per wave filter
// in the pipe directory, \\.\pipe\VoIPAudio\Wave1 (socket VoIPAudio.Wave1,
// the softphone's device) and \\.\pipe\VoIPAudio\Wave2 (VoIPAudio.Wave2, the
// IVR's), same user only, one connection per stream. The records and their
// rules are those of protocol/audio_endpoint_records.h.
//
// A connection's thread opens the stream on the filter, answers format and
// state requests, puts render PCM into the stream's ring as it has room and,
// after each pass, sends capture PCM and the MOVED record. The process's
// pass waker (pass_waker.h) turns the stream's passes into an event the
// connection's thread waits on beside the pipe's (set about half a
// millisecond after a tick on schedule), so the tick never waits on a
// client: a render ring short of bytes plays silence, a full capture ring
// drops, both counted in MOVED. Closing the connection closes the stream
// before the endpoint's side of it ends; a record that breaks the rules
// ends the connection (logged).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/connection_set.h"

namespace mirel::host {

class WaveStream;

class AudioEndpoint {
  public:
    // filter: the wave filter's subdevice name (u"Wave1"); pipe_name its
    // pipe below \\.\pipe\ ("VoIPAudio\\Wave1").
    AudioEndpoint(std::u16string filter, std::string pipe_name);
    bool Start() { return connections_.Start(); }
    void Stop() { connections_.Stop(); }
    // Waits until every connection's thread has ended (its client gone).
    void WaitForEnded() { connections_.WaitForEnded(); }
    // The open streams' figures, " Wave2.capture=M/L/Q" for each: the bytes
    // the passes moved and lost since it opened, the bytes in its ring now;
    // then the last closed stream of each direction's, " Wave2.capture.closed=M/L".
    std::string Figures() const;

  private:
    void Serve(NPipe* pipe, HANDLE stop);

    std::u16string filter_;
    ConnectionSet connections_;
    mutable std::mutex streamsMutex_;
    std::vector<const WaveStream*> streams_;  // open, each while its connection runs
    std::string closed_[2];                   // render, capture
};

}  // namespace mirel::host
