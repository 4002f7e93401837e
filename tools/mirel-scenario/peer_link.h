// The scenario's scripted softphone: "peer" lines start it and make it act,
// and what reaches it becomes events of the scenario ("expect peer ...").
// A target with a desktop owns one and drains it every tick.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/softphones/scripted_softphone.h"
#include "tools/mirel-scenario/scenario_target.h"

namespace mirel::scenario {

class PeerLink {
  public:
    // What a kPeer event is (its args[0]).
    enum What : uint32_t { kCommand = 0, kDiscover = 1, kViolation = 2 };

    PeerLink() = default;
    ~PeerLink() { Stop(); }
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Sends and attaches without waiting for the peer, then calls settle
    // (for a target whose own thread runs the client's window: settle runs
    // it until the peer's message has been taken).
    void SetAsync(std::function<void()> settle) { settle_ = std::move(settle); }

    // One "peer" line without its first word:
    //   start PROTOCOL [answer=N|no] [silent]
    //   attach N | send TEXT | answer N|no | silent on|off | stop
    // False with a reason.
    bool Command(const std::vector<std::string>& words, std::string& error);
    // What reached the peer since the last call, as events of tick.
    void Drain(int64_t tick, const std::function<void(Event)>& sink);
    void Stop();

    mirel::sim::ScriptedSoftphone& Peer() { return peer_; }
    // The clock's time of the last "CALL <id> STATUS RINGING" sent (0: none).
    int64_t RingingSentNs() const { return ringingSentNs_; }

  private:
    mirel::sim::ScriptedSoftphone peer_;
    std::function<void()> settle_;
    size_t events_ = 0;
    size_t violations_ = 0;
    int64_t ringingSentNs_ = 0;
};

// "expect peer" patterns: PATTERN, command PATTERN, discover [sent|posted],
// violation [PATTERN]. False with a reason.
bool ParsePeerExpectation(const std::vector<std::string>& pattern, std::string& error);
bool PeerEventMatches(const std::vector<std::string>& pattern, const Event& event);
std::string DescribePeerEvent(const Event& event);

}  // namespace mirel::scenario
