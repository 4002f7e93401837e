// The runner's "peer" lines (see README.md beside this file).
#include "tools/mirel-scenario/peer_link.h"
#include "tools/mirel-scenario/scenario_runner.h"

namespace mirel::scenario {

bool ScenarioRunner::CmdPeer(const Words& w, std::string& error) {
    PeerLink* link = target_.Peers();
    if (link == nullptr) {
        return error = std::string("target ") + target_.Name() + " has no desktop for a softphone",
               false;
    }
    const bool ok = link->Command(Words(w.begin() + 1, w.end()), error);
    link->Drain(ticks_, target_.sink);
    return ok;
}

}  // namespace mirel::scenario
