/*
 * Parses a script into steps and plays them against a peer. A script is cut into lines, a line
 * into words, and the words become one step; the first failure ends the parse and its reason
 * travels up, gaining the line number on the way. The runner then either acts on the peer at once
 * or waits for an event. It keeps one position for commands and another for discovers, both moving
 * only forward, so the outcome depends on the order in which steps are run.
 */
#include "sim/softphones/peer_script.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/clock/clock.h"

namespace mirel::sim {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the word only if all of it is one number up to limit. Signs are refused first because
// strtoull accepts "-1" and wraps it to a huge value. errno is cleared beforehand since strtoull
// sets it on overflow but does not reset it on success.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > limit) return false;
    value = v;
    return true;
}

// within=MS as the last word: at most an hour.
bool ParseWithin(const std::vector<std::string>& words, size_t at, PeerStep& step,
                 std::string& error) {
    // at is where the word may stand: 2 after an expect and its pattern, 1 after discovered.
    // Without it the step keeps its default time.
    if (words.size() <= at) return true;
    if (words.size() > at + 1 || words[at].rfind("within=", 0) != 0) {
        error = "unexpected word " + words[at];
        return false;
    }
    uint64_t ms = 0;
    // 7 is the length of "within=", so "within=250" leaves "250". The limit also keeps the later
    // conversion to nanoseconds far inside 64 bits.
    if (!ParseNumber(words[at].substr(7), 3600000, ms)) {
        error = "bad " + words[at] + " (milliseconds, at most 3600000)";
        return false;
    }
    step.withinMs = static_cast<int64_t>(ms);
    return true;
}

}  // namespace

// Quotes switch grouping on and off inside a word rather than delimit it: ab"c d"e is the one word
// abc de. A backslash is special only within quotes, so an unquoted C:\WINDOWS stays as it is.
bool SplitPeerLine(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size()) break;
        std::string word;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (!quoted && (c == ' ' || c == '\t' || c == '\r')) break;
            if (c == '"') {
                quoted = !quoted;
                ++i;
                continue;
            }
            if (quoted && c == '\\') {
                if (i + 1 >= line.size()) {
                    error = "a backslash ends the line";
                    return false;
                }
                const char e = line[i + 1];
                if (e == '"' || e == '\\') {
                    word.push_back(e);
                    i += 2;
                } else if (e == 'x' && i + 3 < line.size() && HexDigit(line[i + 2]) >= 0 &&
                           HexDigit(line[i + 3]) >= 0) {
                    // Both digits were checked to lie within the line: \x41 gives 4 * 16 + 1 = 65,
                    // the letter A.
                    word.push_back(
                        static_cast<char>(HexDigit(line[i + 2]) * 16 + HexDigit(line[i + 3])));
                    i += 4;
                } else {
                    error = "bad escape \\" + std::string(1, e) + " (\\\", \\\\ or \\xNN)";
                    return false;
                }
                continue;
            }
            word.push_back(c);
            ++i;
        }
        if (quoted) {
            error = "a quote is not closed";
            return false;
        }
        // Pushed even when empty, so that "" can stand for an empty text.
        words.push_back(std::move(word));
    }
    return true;
}

// The step is first reset to its defaults, so fields the verb does not use hold no leftovers. It
// may be partly filled when this fails; line and source are left to ParsePeerLine.
bool ParsePeerWords(const std::vector<std::string>& words, PeerStep& step, std::string& error) {
    if (words.empty()) {
        error = "no step";
        return false;
    }
    const std::string& verb = words[0];
    step = PeerStep{};
    if (verb == "send") {
        if (words.size() != 2) {
            error = "send takes one text (quote it)";
            return false;
        }
        step.verb = PeerStep::kSend;
        step.text = words[1];
        return true;
    }
    if (verb == "expect") {
        if (words.size() < 2) {
            error = "expect takes a pattern";
            return false;
        }
        step.verb = PeerStep::kExpect;
        step.text = words[1];
        return ParseWithin(words, 2, step, error);
    }
    if (verb == "discovered") {
        step.verb = PeerStep::kDiscovered;
        return ParseWithin(words, 1, step, error);
    }
    if (verb == "attach") {
        uint64_t status = 0;
        if (words.size() != 2 || !ParseNumber(words[1], 0xFFFFFFFFu, status)) {
            error = "attach takes a status number";
            return false;
        }
        step.verb = PeerStep::kAttach;
        step.status = static_cast<uint32_t>(status);
        return true;
    }
    if (verb == "answer") {
        uint64_t status = 0;
        step.verb = PeerStep::kAnswer;
        // "no" leaves the answer unset, which differs from "answer 0", where it is set to zero.
        if (words.size() == 2 && words[1] == "no") return true;
        if (words.size() != 2 || !ParseNumber(words[1], 0xFFFFFFFFu, status)) {
            error = "answer takes a status number or no";
            return false;
        }
        step.answer = static_cast<uint32_t>(status);
        return true;
    }
    if (verb == "silent") {
        if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) {
            error = "silent takes on or off";
            return false;
        }
        step.verb = PeerStep::kSilent;
        step.silent = words[1] == "on";
        return true;
    }
    error = "unknown step " + verb;
    return false;
}

bool ParsePeerLine(const std::string& line, int number, std::optional<PeerStep>& step,
                   std::string& error) {
    step.reset();
    if (line.size() > kMaxStepLine) {
        error = "longer than " + std::to_string(kMaxStepLine) + " bytes: no step is";
        return false;
    }
    // Looks at the line as written, before escapes are decoded, so a \x00 in quotes gets through.
    // Columns count from 1.
    const size_t nul = line.find('\0');
    if (nul != std::string::npos) {
        error = "a NUL byte at column " + std::to_string(nul + 1) + " (in quotes \\x00 is one)";
        return false;
    }
    std::vector<std::string> words;
    if (!SplitPeerLine(line, words, error)) return false;
    // The quotes are gone by now, so a first word written as "#x" in quotes makes a comment too.
    if (words.empty() || words[0][0] == '#') return true;
    // Parsed into a local, so the caller's step stays empty on failure.
    PeerStep parsed;
    if (!ParsePeerWords(words, parsed, error)) return false;
    parsed.line = number;
    // At least one word was found, so both searches succeed. The trailing \r of a line with a CRLF
    // end is cut off here.
    const size_t first = line.find_first_not_of(" \t");
    const size_t last = line.find_last_not_of(" \t\r");
    parsed.source = line.substr(first, last + 1 - first);
    step = std::move(parsed);
    return true;
}

// Blank lines and comments are counted as well, so the number in an error is the line's place in
// the text. After an error, steps still holds those parsed before it.
bool ParsePeerScript(const std::string& text, std::vector<PeerStep>& steps, std::string& error) {
    steps.clear();
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::optional<PeerStep> step;
        std::string why;
        if (!ParsePeerLine(line, number, step, why)) {
            error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        if (step) steps.push_back(std::move(*step));
    }
    return true;
}

// The bytes are read as unsigned so that 0xE9 prints as \xE9; a negative char would be widened and
// print eight digits. Backslashes are not escaped, so the result cannot be reliably turned back
// into bytes.
std::string PrintableText(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool PeerScriptRunner::Run(const PeerStep& step) {
    std::string error;
    bool ok = true;
    switch (step.verb) {
        case PeerStep::kSend:
            ok = peer_.Send(step.text, error);
            break;
        case PeerStep::kAttach:
            ok = peer_.Attach(step.status, error);
            break;
        case PeerStep::kAnswer:
            peer_.SetAnswer(step.answer);
            break;
        case PeerStep::kSilent:
            peer_.SetSilent(step.silent);
            break;
        case PeerStep::kExpect:
        case PeerStep::kDiscovered: {
            const bool command = step.verb == PeerStep::kExpect;
            // A reference, so that moving next on updates the runner's own position. A match at
            // index 7 makes the next search start at 8, and events passed over are not looked at
            // again by that verb. A failed wait leaves the position alone, so a later typed step
            // can still match from there.
            size_t& next = command ? nextCommand_ : nextDiscover_;
            const long at = Await(step, next);
            if (at < 0) {
                error = (command ? "no command matching it" : std::string("no discover")) +
                        " within " + std::to_string(step.withinMs) + " ms";
                ok = false;
            } else {
                next = static_cast<size_t>(at) + 1;
            }
            break;
        }
    }
    if (out_ == nullptr) return ok;
    if (!ok) {
        std::fprintf(out_, "line %d: FAILED: %s: %s\n", step.line, step.source.c_str(),
                     error.c_str());
    } else if (step.verb == PeerStep::kSend) {
        std::fprintf(out_, "> %s\n", PrintableText(step.text).c_str());
    } else if (step.verb == PeerStep::kAttach) {
        std::fprintf(out_, "> attach %u\n", step.status);
    }
    // Flushed at each step so that a reader on a pipe sees it as it happens.
    std::fflush(out_);
    return ok;
}

long PeerScriptRunner::Await(const PeerStep& step, size_t next) {
    const PeerEvent::Kind kind =
        step.verb == PeerStep::kExpect ? PeerEvent::kCommand : PeerEvent::kDiscover;
    const std::string pattern = step.verb == PeerStep::kExpect ? step.text : "*";
    // Read before the clock: a stop between these two lines then lengthens the wait instead of
    // shortening it.
    const int64_t stoppedBefore = StoppedNs();
    const int64_t end = mirel::clock::NowNs() + step.withinMs * 1000000;
    // The step's end, moved on by the time the process has been stopped.
    auto deadline = [&] { return end + (StoppedNs() - stoppedBefore); };
    for (;;) {
        // WaitFor gets the deadline as it stood at the call. If a 5000 ms step is stopped for 3000
        // ms meanwhile, the deadline has moved to 8000 ms when WaitFor gives up at 5000, and the
        // loop waits again for the rest.
        const long at = peer_.WaitFor(kind, pattern, next, deadline());
        if (at >= 0) return at;
        if (mirel::clock::NowNs() < deadline()) continue;  // it was stopped meanwhile
        peer_.HandleArrived();
        // WaitFor has already given up, so only this further search can see what was just handled.
        // Its -1 is what Run reports as a failure.
        return peer_.Find(kind, pattern, next);
    }
}

// The positions are not reset, so a second call on the same runner searches on from where the
// first ended.
bool PeerScriptRunner::RunAll(const std::vector<PeerStep>& steps) {
    for (const PeerStep& step : steps) {
        if (!Run(step)) return false;
    }
    return true;
}

}  // namespace mirel::sim
