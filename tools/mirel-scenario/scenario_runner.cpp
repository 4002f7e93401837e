/*
 * Plays the text of a scenario against a ScenarioTarget and counts its passed, failed and skipped
 * checks. Run splits the whole text first, lets FindRings work out how far ahead the next ring
 * lies, then carries the lines out in order. Target events enter events_ through the sink, and
 * RunTicks adds one phone event for each tick. An expect line is parsed into an Expectation, and
 * Check searches events_ by index from a cursor or the mark, running ticks while it waits.
 * LineTicks predicts the ticks of those same lines, so a change to the waiting in Expect or Check
 * has to be repeated there.
 */
#include "tools/mirel-scenario/scenario_runner.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "protocol/callmux.h"
#include "protocol/imm_codes.h"
#include "protocol/le.h"
#include "tools/mirel-scenario/ear_analysis.h"
#include "tools/mirel-scenario/peer_link.h"
#include "tools/mirel-scenario/scenario_names.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

namespace {

// A count of ticks: a number up to the runner's limit.
bool ParseTicks(const std::string& text, int64_t& out) {
    uint32_t v = 0;
    // A leading minus is refused here whatever ParseNumber makes of it, and out keeps its old
    // value on failure.
    if (!ParseNumber(text, v) || text[0] == '-' || v > ScenarioRunner::kMaxTicks) return false;
    out = v;
    return true;
}

const char* const kBadTicks = " (a number of ticks up to 360000, an hour)";

}  // namespace

ScenarioRunner::ScenarioRunner(ScenarioTarget& target, const RunOptions& options, std::FILE* out)
    : target_(target), options_(options), out_(out) {
    // The sink holds this runner's address, so the target may call it only while the runner lives.
    target_.sink = [this](Event e) {
        if (options_.verbose && e.kind != Event::kPhone) {
            std::fprintf(out_, "  %s\n", Describe(e).c_str());
        }
        events_.push_back(std::move(e));
    };
}

// Splits at white space; quotes may open in the middle of a word and join on to it, so a"b c"d is
// the single word ab cd. Inside quotes a backslash counts only before a quote, otherwise it is
// kept as an ordinary character. The words are returned even when error is set, so the caller has
// to look at error first.
std::vector<std::string> ScenarioRunner::Split(const std::string& line, std::string* error) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    size_t nul = std::string::npos;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Noted before the quote handling, so a NUL inside quotes counts too. One in a comment is
        // never reached, because the loop has ended at the '#'.
        if (c == '\0' && nul == std::string::npos) nul = i;
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
                word += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
            continue;
        }
        // After a command, "# note" starts a comment but "#5" is a word; at the start of a line
        // any '#' starts a comment.
        if (c == '#' && !inWord &&
            (words.empty() || i + 1 == line.size() ||
             std::isspace(static_cast<unsigned char>(line[i + 1])))) {
            // A comment, except a lone '#' ending a line after a command (a key).
            if (!(i + 1 == line.size() && !words.empty())) break;
        }
        if (c == '"') {
            quoted = true;
        } else {
            word += c;
        }
        // Set by an opening quote as well, so that "" yields an empty word instead of vanishing.
        inWord = true;
    }
    if (quoted && error != nullptr) *error = "a quote is not closed";
    // No command takes a NUL byte (a comment may hold one): the words
    // around one are not what the line seems to say, so the line is refused
    // as a whole.
    if (nul != std::string::npos && error != nullptr)
        *error = "a NUL byte at column " + std::to_string(nul + 1) + ": no command holds one";
    if (inWord) words.push_back(word);
    return words;
}

std::string ScenarioRunner::Describe(const Event& ev) const {
    std::ostringstream s;
    s << "[tick " << ev.tick << "] ";
    switch (ev.kind) {
        case Event::kAgent:
        case Event::kQueue:
            if (ev.kind == Event::kQueue)
                s << "queue " << (ev.args.empty() ? 0 : ev.args[0]) << ' ';
            if (ev.kind == Event::kAgent) s << "agent ";
            s << ev.imm.Type << ' ' << ev.imm.Message << ' ' << ev.imm.Info;
            if (const std::string names = ImmHeadNames(ev.imm.Type, ev.imm.Message);
                !names.empty()) {
                s << " (" << names << ')';
            }
            if (ev.imm.Str1[0]) s << " str1=\"" << Field(ev.imm.Str1, sizeof(ev.imm.Str1)) << '"';
            if (ev.imm.Type == MSG_TYPE_CALL_EVENT) {  // the caller's name and time of a ring
                if (ev.imm.Str2[0])
                    s << " str2=\"" << Field(ev.imm.Str2, sizeof(ev.imm.Str2)) << '"';
                if (ev.imm.Str3[0])
                    s << " str3=\"" << Field(ev.imm.Str3, sizeof(ev.imm.Str3)) << '"';
            }
            if (ev.imm.Type == MSG_TYPE_API_SM) {
                CallmuxHeader h{};
                mirel::protocol::CallmuxHeaderDecode(ev.imm.Data, sizeof(ev.imm.Data), h);
                s << " cmd=" << h.Cmd << " kind=" << h.Kind << " p1=" << h.P1 << " p2=" << h.P2;
                // The payload's used words: the count and its entries.
                const uint8_t* payload = ev.imm.Data + mirel::protocol::kCallmuxHeaderSize;
                // The length comes from the message itself, so it is capped: a DataLen of 12
                // prints 3 words, and one of 400 prints 17 rather than 100.
                const uint32_t words = std::min<uint32_t>(h.DataLen / 4, 17);
                if (words != 0) {
                    s << " words=\"";
                    for (uint32_t i = 0; i < words; ++i) {
                        s << (i ? " " : "") << mirel::le::Get32(payload + 4 * i);
                    }
                    s << '"';
                }
            }
            break;
        case Event::kRequest:
            s << "request " << ev.name;
            for (uint32_t a : ev.args) s << ' ' << a;
            break;
        case Event::kHw:
            s << "hw " << ev.name;
            for (uint32_t a : ev.args) s << ' ' << a;
            break;
        case Event::kTrace:
            s << "trace \"" << ev.name << '"';
            break;
        case Event::kPeer:
            s << DescribePeerEvent(ev);
            break;
        case Event::kPhone: {
            // The event carries a window of several ticks, but the level shown is that of its last
            // tick. With 160 samples a tick and 480 in the window, samples 320 to 479 are
            // measured.
            const size_t block = std::min<size_t>(ev.ear.size(), target_.EarSamplesPerTick());
            s << "phone rms " << long(EarRms(ev.ear.data() + ev.ear.size() - block, block));
            if (!ev.args.empty()) s << ", " << ev.args[0] << " bytes played";
            break;
        }
    }
    return s.str();
}

// Pass known as true only when all n ticks are certain to run, since the distance to the next ring
// is counted from n.
void ScenarioRunner::RunTicks(int64_t n, bool known) {
    std::vector<int16_t> ear(target_.EarSamplesPerTick());
    for (int64_t i = 0; i < n; ++i) {
        ++ticks_;
        // With n = 3 and a ring 2 ticks after this line, the target is told 5, 4 and 3; -1 says
        // that the distance is not known.
        target_.NextRing(known && ringAfterLine_ >= 0 ? n - i + ringAfterLine_ : -1);
        target_.Tick(ear.data());
        if (ear_.IsOpen()) ear_.Write(ear.data(), static_cast<uint32_t>(ear.size()));
        // What the telephone heard this tick, with the ticks before it.
        earWindow_.insert(earWindow_.end(), ear.begin(), ear.end());
        // Drops the oldest samples, so the window never grows past kEarWindowSamples. During the
        // first ticks it is shorter.
        if (earWindow_.size() > kEarWindowSamples) {
            earWindow_.erase(earWindow_.begin(), earWindow_.end() - kEarWindowSamples);
        }
        // Each phone event gets its own copy of the window, so a later search can judge that tick
        // by the sound up to it.
        Event heard{Event::kPhone, ticks_, mirel::protocol::ImmZero(), {}, {}, earWindow_};
        const int64_t played = target_.PlaybackBytesLastTick();
        // A negative count adds no argument, and without one a "phone block" pattern cannot match.
        if (played >= 0) heard.args.push_back(static_cast<uint32_t>(played));
        events_.push_back(std::move(heard));
    }
}

// Expects words[0] to be the command and e to be fresh, as pattern words and fields are appended
// to it. Options and pattern words may be mixed; the counts are checked once all words are sorted.
// On success the value words of the pattern have been rewritten as numbers, which is the form
// Matches compares.
bool ScenarioRunner::ParseExpectation(const std::vector<std::string>& words, Expectation& e,
                                      std::string& error) {
    size_t i = 1;
    if (i < words.size() && words[i] == "no") {
        e.negative = true;
        ++i;
    }
    if (i >= words.size()) {
        error = "expect what?";
        return false;
    }
    const std::string& kind = words[i++];
    if (kind == "agent") {
        e.kind = Event::kAgent;
    } else if (kind == "hw") {
        e.kind = Event::kHw;
    } else if (kind == "trace") {
        e.kind = Event::kTrace;
    } else if (kind == "phone") {
        e.kind = Event::kPhone;
    } else if (kind == "queue") {
        e.kind = Event::kQueue;
    } else if (kind == "request") {
        e.kind = Event::kRequest;
    } else if (kind == "peer") {
        e.kind = Event::kPeer;
    } else if (kind == "signalled") {
        e.kind = Event::kQueue;
        e.signalled = true;
    } else {
        error = "expect agent, hw, trace, phone, queue, request, peer or signalled, not " + kind;
        return false;
    }
    for (; i < words.size(); ++i) {
        std::string key, value;
        if (SplitOption(words[i], key, value)) {
            // A within= on "expect no", or a for= without "no", does not fit its branch and falls
            // through to the later ones.
            if (key == "within" && !e.negative) {
                if (!ParseTicks(value, e.ticks))
                    return error = "bad within=" + value + kBadTicks, false;
            } else if (key == "for" && e.negative) {
                if (!ParseTicks(value, e.ticks))
                    return error = "bad for=" + value + kBadTicks, false;
            } else if (key == "from" && e.kind != Event::kPeer && !e.signalled) {
                if (value != "mark") return error = "from=mark only, not from=" + value, false;
                e.fromMark = true;
            } else if ((e.kind == Event::kAgent || e.kind == Event::kQueue) && !e.signalled &&
                       IsImmOption(key)) {
                e.fields.emplace_back(key, value);
            } else {
                error = "unknown option " + key;
                return false;
            }
            continue;
        }
        e.pattern.push_back(words[i]);
    }
    if (e.kind == Event::kAgent && e.pattern.size() > 3) {
        error = "expect agent takes type, message and info";
        return false;
    }
    // The client must be present because Matches reads pattern[0] without looking at the size. The
    // upper limit of 4 is the client plus the three IMM values.
    if (e.kind == Event::kQueue &&
        (e.pattern.empty() || e.pattern.size() > (e.signalled ? 1 : 4))) {
        error = e.signalled ? "expect signalled <client>"
                            : "expect queue takes the client, then type, message and info";
        return false;
    }
    if (e.kind == Event::kRequest) {
        if (e.pattern.empty() || e.pattern.size() > 4) {
            error = "expect request <verb> [client] [status] [count]";
            return false;
        }
        // The word is replaced by what ParseStatus makes of it before the resolving loop further
        // down turns the arguments into numbers.
        if (e.pattern.size() > 2 && !ParseStatus(e.pattern[2], e.pattern[2])) {
            error = "not a status: " + e.pattern[2];
            return false;
        }
    }
    if (e.kind == Event::kHw && e.pattern.empty()) {
        error = "expect hw needs a callback name";
        return false;
    }
    if (e.kind == Event::kPhone && !e.pattern.empty() && e.pattern[0] == "block" &&
        !target_.SeesPlaybackBlocks()) {
        // Parsing goes on after this, so a malformed line is still an error on a target that
        // cannot show the blocks.
        e.unseen = true;
    }
    if (e.kind == Event::kPeer) return ParsePeerExpectation(e.pattern, error);
    if (e.kind == Event::kTrace && e.pattern.size() != 1) {
        error = "expect trace takes one quoted text";
        return false;
    }
    if (e.kind == Event::kPhone) {
        const std::string what = e.pattern.empty() ? "" : e.pattern[0];
        // Counts the words after the kind of sound: "tone 350 440" has 2. An empty pattern fails
        // the test below, which lets Matches read pattern[0].
        const size_t args = e.pattern.size() - (what.empty() ? 0 : 1);
        if (!((what == "silence" || what == "sound") && args == 0) &&
            !(what == "tone" && args >= 1) && !(what == "block" && args == 1)) {
            error = "expect phone silence|sound|tone <Hz>...|block <bytes>";
            return false;
        }
    }
    if (e.kind == Event::kAgent || e.kind == Event::kQueue) {
        // The flag serves as the index of the type word: 0 for agent, 1 for queue, where the
        // client comes first.
        if (!e.signalled) return ResolveImmPattern(e.pattern, e.kind == Event::kQueue, error);
        uint32_t client = 0;
        // A signalled check takes a plain client number and no pattern, because Check asks the
        // target about exactly one client.
        if (!ParseNumber(e.pattern[0], client))
            return error = "not a client: " + e.pattern[0], false;
        return true;
    }
    // A callback's arguments, a request's client, status and count, a tone's
    // frequencies and a block's bytes: values.
    for (size_t p = 1; p < e.pattern.size(); ++p) {
        if (!ResolvePattern(e.pattern[p], e.pattern[p])) {
            error = "not a number or a name: " + e.pattern[p];
            return false;
        }
    }
    if (e.kind == Event::kHw) {
        // Must follow the loop above, since the target is given the callback's arguments already
        // as numbers.
        e.hw = target_.HwCheckFor(e.pattern);
        e.unseen = e.hw.kind == ScenarioTarget::HwCheck::kSkipped;
    }
    return true;
}

// Resolves each word in place; first is the index of the type word, and the message follows it.
// Words are taken from left to right, so the type is already a number when the message is looked
// at.
bool ScenarioRunner::ResolveImmPattern(std::vector<std::string>& pattern, size_t first,
                                       std::string& error) {
    for (size_t p = 0; p < pattern.size(); ++p) {
        const std::string word = pattern[p];
        if (!ResolvePattern(word, pattern[p])) {
            error = "not a number or a name: " + word;
            return false;
        }
        // A message's name must be one of its type's.
        uint32_t type = 0, message = 0;
        // A word that resolving left unchanged, such as "*" or a decimal number, needs no check
        // against the type. With "*" as the type there is no number to check against, so a message
        // name of any type passes.
        if (p == first + 1 && pattern[p] != word && ParseNumber(pattern[first], type) &&
            !ParseImmHead(pattern[first], word, type, message, error)) {
            return false;
        }
    }
    return true;
}

// Compares one event with a parsed expectation. Pattern words left out at the end are not
// compared, so "expect agent" alone matches any agent event. It relies on the sizes
// ParseExpectation has enforced.
bool ScenarioRunner::Matches(const Expectation& e, const Event& ev) const {
    if (ev.kind != e.kind) return false;
    switch (e.kind) {
        case Event::kAgent:
        case Event::kQueue: {
            size_t first = 0;
            if (e.kind == Event::kQueue) {
                if (ev.args.empty() || !PatternMatches(e.pattern[0], ev.args[0])) return false;
                first = 1;
            }
            const uint32_t values[3] = {ev.imm.Type, ev.imm.Message, ev.imm.Info};
            // Subtracting first lines the words up with the values: for a queue, pattern[1] is the
            // type and is compared with values[0].
            for (size_t i = first; i < e.pattern.size(); ++i) {
                if (!PatternMatches(e.pattern[i], values[i - first])) return false;
            }
            for (const auto& [key, value] : e.fields) {
                if (!ImmOptionMatches(ev.imm, key, value)) return false;
            }
            return true;
        }
        case Event::kRequest:
        case Event::kHw:
            if (e.kind == Event::kHw && e.hw.kind == ScenarioTarget::HwCheck::kGpioOut) {
                // The setter's bits at its values (in "expect no": changed to them).
                if (ev.name != "GPIO_OUT" || ev.args.size() < 2) return false;
                const auto at = [&e](uint32_t v) { return (v & e.hw.mask) == e.hw.value; };
                // With mask 4 and value 4, arguments 5 and 1 match either way, since the bit was
                // not set in the second. Arguments 5 and 7 match a plain expect but not "expect
                // no", because the bits were there already.
                return at(ev.args[0]) && (!e.negative || !at(ev.args[1]));
            }
            if (ev.name != e.pattern[0]) return false;
            for (size_t i = 1; i < e.pattern.size(); ++i) {
                // An argument that is asked for but that the event does not have is a mismatch,
                // even when the pattern is "*".
                if (i - 1 >= ev.args.size() || !PatternMatches(e.pattern[i], ev.args[i - 1])) {
                    return false;
                }
            }
            return true;
        case Event::kTrace:
            // Any part of the trace line is enough, and upper and lower case differ.
            return ev.name.find(e.pattern[0]) != std::string::npos;
        case Event::kPeer:
            return PeerEventMatches(e.pattern, ev);
        case Event::kPhone: {
            const std::string& what = e.pattern[0];
            if (what == "block")
                return !ev.args.empty() && PatternMatches(e.pattern[1], ev.args[0]);
            // Silence and sound are judged on the latest tick alone, so older sound in the window
            // does not count.
            const size_t block = std::min<size_t>(ev.ear.size(), target_.EarSamplesPerTick());
            const bool silent =
                EarRms(ev.ear.data() + ev.ear.size() - block, block) < kEarSilenceRms;
            if (what == "silence") return silent;
            if (what == "sound") return !silent;
            std::vector<double> frequencies;
            for (size_t i = 1; i < e.pattern.size(); ++i) {
                frequencies.push_back(std::strtod(e.pattern[i].c_str(), nullptr));
            }
            // Tones are looked for over the whole window, so no tone can match until enough ticks
            // have filled it.
            return ev.ear.size() >= kEarWindowSamples &&
                   EarHasTones(ev.ear, target_.EarRate(), frequencies);
        }
    }
    return false;
}

// Prints a failure with the events around it. The argument at is the index of the event to point
// out with ">>"; events_.size() points at none. The argument start is where the search began.
void ScenarioRunner::Report(const std::string& what, Event::Kind kind, size_t at, size_t start) {
    std::fprintf(out_, "%s:%d: FAILED: %s (tick %lld)\n", name_.c_str(), line_, Shown(what).c_str(),
                 static_cast<long long>(ticks_));
    const std::string health = target_.Health();
    if (!health.empty()) std::fprintf(out_, "    %s: %s\n", target_.Name(), health.c_str());
    // The events around: of the expectation's kind, plus trace lines for a trace
    // expectation; a few before the search start, the rest up to the last ones.
    auto shown = [&](const Event& ev) { return ev.kind == kind || kind == Event::kTrace; };
    std::vector<size_t> before, after;
    // Walks back from the search start and inserts at the front, so that up to four earlier events
    // come out oldest first.
    for (size_t i = start; i-- > 0 && before.size() < 4;) {
        if (shown(events_[i])) before.insert(before.begin(), i);
    }
    for (size_t i = start; i < events_.size(); ++i) {
        if (shown(events_[i])) after.push_back(i);
    }
    const bool trimmed = after.size() > 16;
    // Keeps the first 4 and the last 12: of 20 events, the 8 in the middle go and "..." stands in
    // their place.
    if (trimmed) after.erase(after.begin() + 4, after.end() - 12);
    if (before.empty() && after.empty()) std::fprintf(out_, "    (no events)\n");
    for (size_t i : before) std::fprintf(out_, "     %s\n", Describe(events_[i]).c_str());
    std::fprintf(out_, "    --- search started here ---\n");
    for (size_t k = 0; k < after.size(); ++k) {
        if (trimmed && k == 4) std::fprintf(out_, "     ...\n");
        std::fprintf(out_, "  %s %s\n", after[k] == at ? ">>" : "  ",
                     Describe(events_[after[k]]).c_str());
    }
    // What the programs and the target said since the search started (at
    // least the last kTraceTail lines): on a real-clock target a failure seen
    // once must be readable from this alone.
    if (kind != Event::kTrace) {
        std::vector<size_t> trace;
        for (size_t i = events_.size(); i-- > 0;) {
            // Lines since the start are all taken; older ones are added only until kTraceTail
            // lines are there.
            if (i < start && trace.size() >= kTraceTail) break;
            if (events_[i].kind == Event::kTrace && !events_[i].name.empty()) trace.push_back(i);
        }
        std::reverse(trace.begin(), trace.end());
        const bool cut = trace.size() > kTraceHead + kTraceTail;
        // Long traces lose their middle, keeping kTraceHead lines from the beginning and
        // kTraceTail from the end.
        if (cut) trace.erase(trace.begin() + kTraceHead, trace.end() - kTraceTail);
        if (!trace.empty())
            std::fprintf(out_, "    --- the trace lines since the search started ---\n");
        for (size_t k = 0; k < trace.size(); ++k) {
            if (cut && k == kTraceHead) std::fprintf(out_, "     ...\n");
            std::fprintf(out_, "     %s\n", Describe(events_[trace[k]]).c_str());
        }
    }
}

bool ScenarioRunner::Check(const Expectation& e, const std::string& text) {
    if (e.signalled) {
        uint32_t client = 0;
        ParseNumber(e.pattern[0], client);
        // Asks for the state at this moment and runs no ticks. Signalled without "no", or not
        // signalled with "no", passes.
        if (target_.ClientSignalled(client) != e.negative) return true;
        std::fprintf(out_, "%s:%d: FAILED: %s (tick %lld)\n", name_.c_str(), line_,
                     Shown(text).c_str(), static_cast<long long>(ticks_));
        return false;
    }
    // Each search starts at the cursor for its kind unless from=mark is given. It is a reference,
    // so moving it below lasts into later checks.
    size_t& cursor = CursorFor(e.kind);
    const size_t start = e.fromMark ? mark_ : cursor;
    const int64_t ticks = e.ticks + (e.kind == Event::kHw ? e.hw.lateTicks : 0);
    if (e.negative) {
        // The full time passes before the search, which also covers events that had come since
        // start before this line. The cursor stays where it was, so later checks can still find
        // them.
        RunTicks(ticks);
        for (size_t i = start; i < events_.size(); ++i) {
            if (Matches(e, events_[i])) {
                Report(text + ": it happened", e.kind, i, start);
                return false;
            }
        }
        return true;
    }
    // Remembers how far the list has been searched, so each round looks at new events only.
    size_t searched = start;
    for (int64_t waited = 0;; ++waited) {
        for (size_t i = searched; i < events_.size(); ++i) {
            if (Matches(e, events_[i])) {
                // One past the match, so the same event does not satisfy the next check as well. A
                // match from the mark may lie before the cursor, and max keeps the cursor from
                // going back.
                cursor = std::max(cursor, i + 1);
                return true;
            }
        }
        searched = events_.size();
        // Tested after the search: within=0 looks once and runs nothing, while within=3 runs up to
        // 3 ticks and looks up to 4 times.
        if (waited >= ticks) break;
        // The wait can end after any tick, so the distance to the next ring is passed as unknown.
        RunTicks(1, false);
    }
    Report(text + ": not seen", e.kind, events_.size(), start);
    return false;
}

// An error counts as a failed check, and Run still goes on with the next line.
void ScenarioRunner::Error(const std::string& error) {
    std::fprintf(out_, "%s:%d: error: %s\n", name_.c_str(), line_, Shown(error).c_str());
    ++result_.failed;
}

void ScenarioRunner::Expect(const Words& words) {
    if (words.size() > 1 && words[1] == "adapter") return ExpectAdapter(words);
    Expectation e{};
    std::string error;
    if (!ParseExpectation(words, e, error)) return Error(error);
    if (e.unseen) {
        // What the target cannot show is counted, and its ticks still pass
        // (a within= wait as long as it could have lasted).
        RunTicks(e.ticks);
        ++result_.skipped;
        if (options_.verbose)
            std::fprintf(out_, "%s:%d: skipped on target %s\n", name_.c_str(), line_,
                         target_.Name());
        return;
    }
    std::string shown;
    // Joins the words again for the report; the quotes and the original spacing are gone by then.
    for (const auto& word : words) shown += (shown.empty() ? "" : " ") + word;
    if (Check(e, shown)) {
        ++result_.passed;
    } else {
        ++result_.failed;
    }
}

// The ticks a line will take, worked out without running it, or -1 when that depends on what
// happens.
int64_t ScenarioRunner::LineTicks(const Words& w) {
    if (w.empty()) return 0;
    if (w[0] == "tick") {
        uint32_t n = 1;
        return TickCount(w, n) ? n : 0;
    }
    if (w[0] != "expect") return 0;
    if (w.size() > 1 && w[1] == "adapter") {
        for (const std::string& word : w) {
            std::string key, value;
            // An adapter check with a wait other than 0 may end early, so its length is unknown.
            if (SplitOption(word, key, value) && key == "within" && value != "0") return -1;
        }
        return 0;
    }
    Expectation e{};
    std::string error;
    // Expect reports such a line as an error and runs no ticks for it.
    if (!ParseExpectation(w, e, error)) return 0;
    if (e.unseen) return e.ticks;
    const int64_t ticks = e.ticks + (e.kind == Event::kHw ? e.hw.lateTicks : 0);
    if (e.negative) return ticks;
    // A wait for something to happen ends as soon as it does, so only one of 0 ticks has a known
    // length.
    return e.signalled || ticks == 0 ? 0 : -1;
}

void ScenarioRunner::FindRings(const std::vector<Words>& lines) {
    // The extra element stands for the end of the text, after which no ring follows. It also gives
    // the last line a successor to read.
    ringAfter_.assign(lines.size() + 1, -1);
    // Goes backwards because each line builds on the one after it: "tick 3", "tick 2", "ring" give
    // 5, 2 and 0. One line of unknown length makes it and those before it unknown, back to an
    // earlier ring.
    for (size_t i = lines.size(); i-- > 0;) {
        if (!lines[i].empty() && lines[i][0] == "ring") {
            ringAfter_[i] = 0;
            continue;
        }
        const int64_t ticks = LineTicks(lines[i]);
        ringAfter_[i] = ticks < 0 || ringAfter_[i + 1] < 0 ? -1 : ticks + ringAfter_[i + 1];
    }
}

FileResult ScenarioRunner::Run(const std::string& name, const std::string& text) {
    name_ = name;
    std::istringstream in(WithoutByteOrderMark(text));
    std::string line;
    std::vector<Words> lines;
    std::vector<std::string> errors;
    while (std::getline(in, line)) {
        std::string error;
        // All lines are split before the first one runs, since the distance to a ring needs the
        // lines still to come.
        lines.push_back(Split(line, &error));
        errors.push_back(error);
    }
    FindRings(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        line_ = static_cast<int>(i + 1);
        // Measured from the end of this line; RunTicks adds the ticks that the line itself still
        // has to run.
        ringAfterLine_ = ringAfter_[i + 1];
        std::string error;
        const Words& words = lines[i];
        if (!errors[i].empty()) {
            Error(errors[i]);
        } else if (words.empty()) {
            continue;
        } else if (words[0] == "expect") {
            Expect(words);
        } else if (words[0] == "mark") {
            if (words.size() != 1) Error("mark takes nothing");
            mark_ = events_.size();
        } else {
            // A tick line announces the ring tick by tick through RunTicks; other commands are
            // told the distance once, before they run.
            if (words[0] != "tick") target_.NextRing(ringAfter_[i]);
            if (!Execute(words, error)) Error(error);
        }
    }
    line_ = static_cast<int>(lines.size());
    ear_.Close();
    // A file that checks nothing proves nothing: it must not pass.
    if (result_.passed + result_.failed == 0) {
        line_ = std::max(line_, 1);
        Error("no checks in the file");
    }
    return result_;
}

}  // namespace mirel::scenario
