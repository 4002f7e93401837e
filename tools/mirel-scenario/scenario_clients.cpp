// The programs' side of a scenario: building IMM records from command words,
// the requests of the programs to the driver's client queues, the
// call-manager requests, and matching what comes back (IMM fields, the
// CallmuxHeader of a call-manager record and its payload words).
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "protocol/callmux.h"
#include "protocol/imm_codes.h"
#include "protocol/le.h"
#include "tools/mirel-scenario/scenario_names.h"
#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

namespace {

// Words of a list option: blanks separate.
std::vector<std::string> ListWords(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

const std::pair<const char*, uint32_t> kStatusNames[] = {
    {"success", 0x00000000},   {"unsuccessful", 0xC0000001}, {"invalid", 0xC000000D},
    {"denied", 0xC0000022},    {"too_small", 0xC0000023},    {"bad_state", 0xC0000184},
    {"no_memory", 0xC000009A},
};

}  // namespace

// Tells which keys ImmOptionMatches can judge. The two lists must stay in step, because a key
// known only here would reach the final return false there and never match.
bool ScenarioRunner::IsImmOption(const std::string& key) {
    static const char* const kKeys[] = {"str1",   "str2", "str3", "data", "cmd",  "kind",
                                        "handle", "p1",   "p2",   "len",  "words"};
    for (const char* k : kKeys) {
        if (key == k) return true;
    }
    return false;
}

// Compares one option with a received message. The str and data keys want the whole field text to
// be equal, while the header keys and each item of words= go through PatternMatches. A key it does
// not know counts as no match.
bool ScenarioRunner::ImmOptionMatches(const IMM& imm, const std::string& key,
                                      const std::string& value) {
    if (key == "str1") return Field(imm.Str1, sizeof(imm.Str1)) == value;
    if (key == "str2") return Field(imm.Str2, sizeof(imm.Str2)) == value;
    if (key == "str3") return Field(imm.Str3, sizeof(imm.Str3)) == value;
    if (key == "data") return Field(imm.Data, sizeof(imm.Data)) == value;
    // The call-manager record in Data.
    CallmuxHeader h{};
    // The header is decoded whatever imm.Type is, so cmd= to len= look at the start of Data in
    // other messages too.
    mirel::protocol::CallmuxHeaderDecode(imm.Data, sizeof(imm.Data), h);
    if (key == "cmd") return PatternMatches(value, h.Cmd);
    if (key == "kind") return PatternMatches(value, h.Kind);
    if (key == "handle") return PatternMatches(value, h.Handle);
    if (key == "p1") return PatternMatches(value, h.P1);
    if (key == "p2") return PatternMatches(value, h.P2);
    if (key == "len") return PatternMatches(value, h.DataLen);
    if (key == "words" && imm.Type != MSG_TYPE_API_SM) {
        // u32 words from Str1 on, as words= builds them.
        const std::vector<std::string> words = ListWords(value);
        if (words.size() * 4 > sizeof(imm.Str1) + sizeof(imm.Str2) + sizeof(imm.Str3)) return false;
        uint8_t bytes[sizeof(imm.Str1) + sizeof(imm.Str2) + sizeof(imm.Str3)];
        std::memcpy(bytes, imm.Str1, sizeof(imm.Str1));
        std::memcpy(bytes + sizeof(imm.Str1), imm.Str2, sizeof(imm.Str2));
        std::memcpy(bytes + sizeof(imm.Str1) + sizeof(imm.Str2), imm.Str3, sizeof(imm.Str3));
        for (size_t i = 0; i < words.size(); ++i) {
            if (!PatternMatches(words[i], mirel::le::Get32(bytes + 4 * i))) return false;
        }
        return true;
    }
    if (key == "words") {
        // The first payload words, in order; the payload must hold them.
        const std::vector<std::string> words = ListWords(value);
        // DataLen is the record's own count: with 8, two words can match and three (12 bytes)
        // cannot. An empty list matches.
        if (words.size() * 4 > h.DataLen) return false;
        const uint8_t* payload = imm.Data + mirel::protocol::kCallmuxHeaderSize;
        for (size_t i = 0; i < words.size(); ++i) {
            // DataLen is only what the record says, so each read is also held within Data.
            if (payload + 4 * i + 4 > imm.Data + sizeof(imm.Data)) return false;
            if (!PatternMatches(words[i], mirel::le::Get32(payload + 4 * i))) return false;
        }
        return true;
    }
    return false;
}

// Turns one word into 32 bits. 1.5 gives the float's bits, 0x3FC00000, while 1 goes to ParseValue
// and stays an integer; the point decides, so a whole float must be written 1.0.
bool ScenarioRunner::ParseWord(const std::string& word, uint32_t& v) {
    if (word.find('.') != std::string::npos || word == "nan" || word == "inf" ||
        word == "-inf") {  // 1.5, -30.0
        char* end = nullptr;
        const float f = std::strtof(word.c_str(), &end);
        if (word.empty() || *end != 0) return false;
        std::memcpy(&v, &f, sizeof(v));
        return true;
    }
    return ParseValue(word, v);
}

// Fills msg from the type, message and info words at w[at] to w[at + 2] and the options after
// them: agent passes at = 1, client send passes 3. Options are applied from left to right, so a
// later one overwrites an earlier one. On false, msg may be half filled and must not be sent.
bool ScenarioRunner::BuildImm(const Words& w, size_t at, IMM& msg, std::vector<std::string>& rest,
                              std::string& error) {
    msg = mirel::protocol::ImmZero();
    if (w.size() < at + 3) {
        error = "<type> <message> <info>, each a number or a name";
        return false;
    }
    if (!ParseImmHead(w[at], w[at + 1], msg.Type, msg.Message, error)) return false;
    if (!ParseValue(w[at + 2], msg.Info)) {
        error = "not an info value: " + w[at + 2];
        return false;
    }
    for (size_t i = at + 3; i < w.size(); ++i) {
        std::string key, value;
        if (!SplitOption(w[i], key, value)) {
            error = "bad option " + w[i];
            return false;
        }
        if (key == "code") {
            // A keypad key or an aux button: a byte first in Str1.
            uint32_t code = 0;
            if (!ParseValue(value, code) || code > 0xFF) return error = "bad code=" + value, false;
            // Only the first byte changes: code=49 after str1=abc leaves 1bc.
            msg.Str1[0] = static_cast<char>(code);
            continue;
        }
        if (key == "words") {
            // u32 words from Str1 on, on into Str2 and Str3: numbers, names,
            // or decimals with a point (nan, inf) as a float's bits.
            uint8_t bytes[sizeof(msg.Str1) + sizeof(msg.Str2) + sizeof(msg.Str3)] = {};
            size_t n = 0;
            for (const std::string& word : Split(value)) {
                uint32_t v = 0;
                // Room is checked before the write. With 24 words, 96 bytes, the last goes in at n
                // = 92 and a further one fails at 96 + 4.
                if (n + 4 > sizeof(bytes) || !ParseWord(word, v)) {
                    return error = "bad words=" + value + " (at most 24 words)", false;
                }
                mirel::le::Put32(bytes + n, v);
                n += 4;
            }
            // All three fields are replaced, zeros after the last word included, so an earlier
            // str1= is lost even when words= is short.
            std::memcpy(msg.Str1, bytes, sizeof(msg.Str1));
            std::memcpy(msg.Str2, bytes + sizeof(msg.Str1), sizeof(msg.Str2));
            std::memcpy(msg.Str3, bytes + sizeof(msg.Str1) + sizeof(msg.Str2), sizeof(msg.Str3));
            continue;
        }
        char* field = nullptr;
        size_t size = 0;
        if (key == "str1") field = msg.Str1, size = sizeof(msg.Str1);
        if (key == "str2") field = msg.Str2, size = sizeof(msg.Str2);
        if (key == "str3") field = msg.Str3, size = sizeof(msg.Str3);
        if (key == "data") field = reinterpret_cast<char*>(msg.Data), size = sizeof(msg.Data);
        if (field == nullptr) {
            // Not an error here: client send takes handle= and len= from rest, and agent refuses
            // whatever is left.
            rest.push_back(w[i]);  // the caller's option
            continue;
        }
        // A text may fill its field without a terminator; longer is an error.
        if (value.size() > size) {
            error = key + " is too long";
            return false;
        }
        std::memcpy(field, value.data(), value.size());
    }
    return true;
}

// Builds one request and leaves the doing to the target. send spends its words on the message
// first, and only what BuildImm did not take comes to the option loop; the other verbs bring all
// their options there. The verb itself is passed on unchecked.
bool ScenarioRunner::ExecuteClient(const Words& w, std::string& error) {
    ClientRequest r;
    if (w.size() < 3 || !ParseNumber(w[1], r.client)) {
        error = "client <id> register|unregister|send|read|registry|partial|nop ...";
        return false;
    }
    r.verb = w[2];
    std::vector<std::string> options;
    if (r.verb == "send") {
        if (!BuildImm(w, 3, r.msg, options, error)) return error = "client send: " + error, false;
    } else {
        size_t i = 3;
        // A word without = after read is the count: in client 1 read 3 len=64, count is 3 and the
        // options start at w[4].
        if (r.verb == "read" && i < w.size() && w[i].find('=') == std::string::npos) {
            if (!ParseNumber(w[i], r.count)) return error = "client read [count]", false;
            ++i;
        }
        options.assign(w.begin() + static_cast<std::ptrdiff_t>(std::min(i, w.size())), w.end());
    }
    for (const std::string& word : options) {
        std::string key, value;
        uint32_t n = 0;
        if (!SplitOption(word, key, value) || !ParseNumber(value, n)) {
            return error = "bad option " + word, false;
        }
        if (key == "handle") {
            r.handle = n;
        } else if (key == "len") {
            // n is unsigned, so a minus sign has to be caught in the text.
            if (value[0] == '-' || n > kMaxRequestBytes) {
                return error = "len=" + value + ": at most 4096 data bytes", false;
            }
            r.length = n;
        } else if (key == "event" && r.verb == "register") {
            r.event = n;
        } else {
            return error = "unknown option " + key, false;
        }
    }
    return target_.Client(r, error);
}

// Makes a call-manager request and wraps it in the Data of an API message. With client= it goes
// through that client's queue as a send; without, it is delivered as if from the agent, a path
// that reports no failure.
bool ScenarioRunner::ExecuteApi(const Words& w, std::string& error) {
    uint32_t cmd = 0;
    if (w.size() < 2 || !ParseNumber(w[1], cmd)) {
        error = "api <cmd> [p1=N] [p2=N] [handle=N] [kind=N] [client=N]";
        return false;
    }
    CallmuxHeader h{cmd, 1, CALLMUX_KIND_REQUEST, 0, 0, 0, 0, 0};
    // 64 bits wide so that -1 can mean no client= was given while all 32-bit ids, 0 included, stay
    // usable.
    int64_t client = -1;
    for (size_t i = 2; i < w.size(); ++i) {
        std::string key, value;
        uint32_t n = 0;
        if (!SplitOption(w[i], key, value) || !ParseNumber(value, n))
            return error = "bad option " + w[i], false;
        if (key == "p1") {
            h.P1 = n;
        } else if (key == "p2") {
            h.P2 = n;
        } else if (key == "handle") {
            h.Handle = n;
        } else if (key == "kind") {
            h.Kind = n;
        } else if (key == "client") {
            client = n;
        } else {
            return error = "unknown option " + key, false;
        }
    }
    IMM msg = mirel::protocol::ImmZero();
    msg.Type = MSG_TYPE_API_SM;
    mirel::protocol::CallmuxHeaderEncode(h, msg.Data);
    if (client < 0) {
        target_.FromAgent(msg);
        return true;
    }
    ClientRequest r;
    r.verb = "send";
    r.client = static_cast<uint32_t>(client);
    r.msg = msg;
    return target_.Client(r, error);
}

// Makes the pattern for a status: denied becomes 3221225506 (0xC0000022), while * and numbers stay
// as written. pattern is set even when the result is false, so callers must look at the result
// first.
bool ScenarioRunner::ParseStatus(const std::string& text, std::string& pattern) {
    for (const auto& [name, value] : kStatusNames) {
        if (text == name) {
            pattern = std::to_string(value);
            return true;
        }
    }
    uint32_t unused = 0;
    pattern = text;
    return text == "*" || ParseNumber(text, unused);
}

}  // namespace mirel::scenario
