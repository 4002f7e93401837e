/*
 * Turns a scenario's "peer" lines into actions of a scripted softphone, and what reaches that
 * softphone into scenario events. Command handles start and stop itself; the other verbs go
 * through the softphone's own script parser and need a running peer. Drain hands on the events and
 * violations beyond two counters, which start sets back to zero, so each is delivered once. The
 * functions at the end check, match and describe "expect peer" patterns against those events,
 * whose kind is in args[0].
 */
#include "tools/mirel-scenario/peer_link.h"

#include <cctype>

#include "platform/clock/clock.h"
#include "sim/softphones/peer_script.h"

namespace mirel::scenario {

namespace {

std::string Upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so each char is made unsigned
    // first.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool PeerLink::Command(const std::vector<std::string>& words, std::string& error) {
    if (words.empty()) return error = "peer start|attach|send|answer|silent|stop", false;
    if (words[0] == "start") {
        if (words.size() < 2)
            return error = "peer start PROTOCOL [answer=N|no] [silent] [capture=FILE]", false;
        mirel::sim::PeerOptions options;
        // Options follow the protocol in any order; when one is repeated, the last wins.
        for (size_t i = 2; i < words.size(); ++i) {
            if (words[i] == "silent") {
                options.silent = true;
            } else if (words[i].rfind("capture=", 0) == 0) {
                options.capture = words[i].substr(8);
            } else if (words[i].rfind("answer=", 0) == 0) {
                // The value goes through the parser of the "answer" line, so "answer=2" is read as
                // the words "answer" and "2" and both forms accept the same values.
                mirel::sim::PeerStep step;
                if (!mirel::sim::ParsePeerWords({"answer", words[i].substr(7)}, step, error))
                    return false;
                options.answer = step.answer;
            } else {
                return error = "unknown option " + words[i], false;
            }
        }
        // Both counters are positions in the peer's lists. Kept from an earlier start, they would
        // make Drain pass over the first entries of lists that begin anew.
        events_ = violations_ = 0;
        ringingSentNs_ = 0;
        return peer_.Start(words[1], options, error);
    }
    if (words[0] == "stop") {
        if (words.size() != 1) return error = "peer stop", false;
        Stop();
        return true;
    }
    mirel::sim::PeerStep step;
    if (!mirel::sim::ParsePeerWords(words, step, error)) return false;
    // The script parser knows these verbs too, but in a scenario such checks are "expect" lines,
    // matched against the events that Drain delivers.
    if (step.verb == mirel::sim::PeerStep::kExpect ||
        step.verb == mirel::sim::PeerStep::kDiscovered) {
        return error = "write expect peer ... for what the peer gets", false;
    }
    if (!peer_.Running()) return error = "the peer does not run (peer start)", false;
    switch (step.verb) {
        case mirel::sim::PeerStep::kSend: {
            const std::string upper = Upper(step.text);
            // " STATUS RINGING" has 15 characters: in "CALL 7 STATUS RINGING", 21 long, the
            // comparison starts at 6. Only the upper-case copy is compared; the text is sent as
            // written. The time is taken before the send, so a latency measured from it includes
            // the delivery.
            if (upper.rfind("CALL ", 0) == 0 && upper.size() > 15 &&
                upper.compare(upper.size() - 15, 15, " STATUS RINGING") == 0)
                ringingSentNs_ = mirel::clock::NowNs();
            // With settle_ set, this thread also has to run the window that takes the message, so
            // a send that waits here would hold up its own receiver. The message is queued and
            // settle_ runs the window until it has been taken.
            if (settle_) {
                peer_.SendLater(step.text);
                settle_();
                return true;
            }
            return peer_.Send(step.text, error);
        }
        case mirel::sim::PeerStep::kAttach:
            if (settle_) {
                peer_.AttachLater(step.status);
                settle_();
                return true;
            }
            return peer_.Attach(step.status, error);
        case mirel::sim::PeerStep::kAnswer:
            peer_.SetAnswer(step.answer);
            return true;
        case mirel::sim::PeerStep::kSilent:
            peer_.SetSilent(step.silent);
            return true;
        default:
            return false;
    }
}

void PeerLink::Drain(int64_t tick, const std::function<void(Event)>& sink) {
    // Returning before the counters move keeps the entries for a later call that has a sink.
    if (!sink) return;
    const std::vector<mirel::sim::PeerEvent> events = peer_.Events();
    // With events_ at 2 and four events, entries 2 and 3 are delivered and the counter ends at 4.
    // Violations follow in a second pass, so their order relative to the events is not kept.
    for (; events_ < events.size(); ++events_) {
        const auto& e = events[events_];
        const uint32_t what = e.kind == mirel::sim::PeerEvent::kDiscover ? kDiscover : kCommand;
        sink(Event{Event::kPeer, tick, mirel::protocol::ImmZero(), e.text, {what}});
    }
    const std::vector<std::string> violations = peer_.Violations();
    for (; violations_ < violations.size(); ++violations_) {
        sink(Event{
            Event::kPeer, tick, mirel::protocol::ImmZero(), violations[violations_], {kViolation}});
    }
}

void PeerLink::Stop() {
    // The counters stay as they are, so the Drain after a stop line goes on where the last one
    // ended.
    peer_.Stop();
}

bool ParsePeerExpectation(const std::vector<std::string>& pattern, std::string& error) {
    // A single word is accepted whatever it is; two words need a known first word, and three fail.
    const bool ok = (pattern.size() == 1) || (pattern.size() == 2 && pattern[0] == "command") ||
                    (pattern.size() <= 2 && !pattern.empty() && pattern[0] == "violation") ||
                    (pattern.size() <= 2 && !pattern.empty() && pattern[0] == "discover" &&
                     (pattern.size() == 1 || pattern[1] == "sent" || pattern[1] == "posted"));
    if (!ok) {
        error =
            "expect peer PATTERN | command PATTERN | discover [sent|posted] | violation [PATTERN]";
    }
    return ok;
}

bool PeerEventMatches(const std::vector<std::string>& pattern, const Event& event) {
    if (event.args.empty() || pattern.empty()) return false;
    uint32_t what = PeerLink::kCommand;
    // "discover sent" looks for a discover event named "sent", while "discover" alone matches any
    // discover event through "*". A lone "command" is not a keyword but the text to match.
    std::string text = pattern.size() == 1 ? pattern[0] : pattern[1];
    if (pattern[0] == "discover" || pattern[0] == "violation") {
        what = pattern[0] == "discover" ? PeerLink::kDiscover : PeerLink::kViolation;
        if (pattern.size() == 1) text = "*";
    }
    return event.args[0] == what && mirel::sim::ScriptedSoftphone::Matches(text, event.name);
}

std::string DescribePeerEvent(const Event& event) {
    const uint32_t what = event.args.empty() ? PeerLink::kCommand : event.args[0];
    if (what == PeerLink::kDiscover) return "peer discover " + event.name;
    if (what == PeerLink::kViolation) return "peer violation \"" + event.name + '"';
    return "peer \"" + event.name + '"';
}

}  // namespace mirel::scenario
