// The commands of scenario files that act on the world: the settings, the
// card, time, the telephone, the line, the agent and the softphone. Each is a
// row of the command table and a method; expect lines are the runner's own.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "sim/card/keypad_tones.h"
#include "tools/mirel-scenario/scenario_recordings.h"
#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

// Maps the first word of a line to the method that runs it. A method may serve two rows and then
// tells them apart by w[0], as CmdSoftphone does for softphone and ivr. Names must be unique,
// since Execute takes the first match.
const ScenarioRunner::Command ScenarioRunner::kCommands[] = {
    {"config", &ScenarioRunner::CmdConfig},     {"card", &ScenarioRunner::CmdCard},
    {"start", &ScenarioRunner::CmdStart},       {"tick", &ScenarioRunner::CmdTick},
    {"hook", &ScenarioRunner::CmdHook},         {"line", &ScenarioRunner::CmdLine},
    {"jacks", &ScenarioRunner::CmdJacks},       {"ring", &ScenarioRunner::CmdRing},
    {"key", &ScenarioRunner::CmdKey},           {"agent", &ScenarioRunner::CmdAgent},
    {"client", &ScenarioRunner::ExecuteClient}, {"api", &ScenarioRunner::ExecuteApi},
    {"target", &ScenarioRunner::CmdTarget},     {"softphone", &ScenarioRunner::CmdSoftphone},
    {"record", &ScenarioRunner::CmdRecord},     {"ivr", &ScenarioRunner::CmdSoftphone},
    {"talk", &ScenarioRunner::CmdTalk},         {"phone", &ScenarioRunner::CmdPhone},
    {"peer", &ScenarioRunner::CmdPeer},         {"audio", &ScenarioRunner::CmdAudio},
    {"recagent", &ScenarioRunner::CmdRecAgent}, {"sm", &ScenarioRunner::CmdSm},
    {"window", &ScenarioRunner::CmdWindow},     {"adapter", &ScenarioRunner::CmdAdapter},
    {"vadov", &ScenarioRunner::CmdProcess},     {"callmux", &ScenarioRunner::CmdProcess},
};

// Runs one line; w must hold at least one word, as w[0] is read at once. The method's result and
// error text pass through unchanged.
bool ScenarioRunner::Execute(const Words& w, std::string& error) {
    for (const Command& command : kCommands) {
        if (w[0] == command.name) return (this->*command.run)(w, error);
    }
    error = "unknown command " + w[0];
    return false;
}

// Has no check of Started, unlike card, so the runner lets settings be written before or after
// start.
bool ScenarioRunner::CmdConfig(const Words& w, std::string& error) {
    if (w.size() != 3) return error = "config <name> <value>", false;
    return target_.Configure(w[1], w[2], error);
}

bool ScenarioRunner::CmdCard(const Words& w, std::string& error) {
    uint32_t v = 0;
    if (w.size() != 3 || !ParseNumber(w[2], v)) return error = "card <name> <number>", false;
    // Card values are fixed once the target runs. The form is checked first, so a malformed line
    // gets the usage text even after start.
    if (target_.Started()) return error = "card after start", false;
    return target_.ConfigureCard(w[1], v, error);
}

bool ScenarioRunner::CmdStart(const Words&, std::string& error) {
    return target_.Start(error);
}

// Reads the optional count of a tick line, 1 when there is none. The minus sign is looked for in
// the text because n is unsigned. n may hold a refused value on false, so it counts only when the
// result is true.
bool ScenarioRunner::TickCount(const Words& w, uint32_t& n) {
    n = 1;
    return w.size() <= 2 &&
           (w.size() < 2 || (ParseNumber(w[1], n) && w[1][0] != '-' && n <= kMaxTicks));
}

bool ScenarioRunner::CmdTick(const Words& w, std::string& error) {
    uint32_t n = 1;
    if (!TickCount(w, n))
        return error = "tick [N]: N a number of ticks up to 360000 (an hour)", false;
    // With 360000 ticks to the hour, one tick is 10 ms and tick 100 runs a second.
    RunTicks(n);
    return true;
}

bool ScenarioRunner::CmdHook(const Words& w, std::string& error) {
    if (w.size() != 2 || (w[1] != "off" && w[1] != "on")) return error = "hook off|on", false;
    target_.SetHook(w[1] == "off" ? HS_OffHook : HS_OnHook);
    return true;
}

bool ScenarioRunner::CmdLine(const Words& w, std::string& error) {
    static const std::pair<const char*, uint32_t> kLines[] = {
        {"present", LS_PstnLinePresent},
        {"absent", LS_PstnLineNotPresent},
        {"active", LS_PstnLineActive},
        {"parallel", LS_PstnParallelPhoneActive},
        {"error", LS_Error}};
    for (const auto& [name, value] : kLines) {
        // The length is part of the test, so line active x falls through to the usage text instead
        // of ignoring x.
        if (w.size() == 2 && w[1] == name) return target_.SetLineChecked(value, error);
    }
    if (w.size() >= 2 && (w[1] == "echo" || w[1] == "noise" || w[1] == "caller" || w[1] == "dc")) {
        // These are the only four words that line hands to LineAudio, and its branches rely on
        // that.
        return LineAudio(w, error);
    }
    return error = "line present|absent|active|parallel|error, line echo|noise|caller|dc ...",
           false;
}

namespace {

constexpr char kPhoneUsage[] =
    "phone echo [model=delay|d2..d9] [erl=DB] [delay=N] [h2=F] [h3=F] | phone echo off | phone "
    "noise <rms>";

}  // namespace

// phone echo ... | phone echo off | phone noise <rms>: the telephone port's hybrid.
bool ScenarioRunner::CmdPhone(const Words& w, std::string& error) {
    if (w.size() >= 2 && (w[1] == "echo" || w[1] == "noise")) return LineAudio(w, error);
    // The telephone itself (its hook, keys and voice) has commands of its
    // own: a word of one of them after phone is pointed there.
    static const std::pair<const char*, const char*> kTelephone[] = {
        {"hook", "hook off|on"},
        {"key", "key <digits>"},
        {"dial", "key <digits>"},
        {"talk", "talk <Hz>"},
        {"ear", "record phone <file.wav>"}};
    const std::string usage = std::string(kPhoneUsage) + " (the telephone port's hybrid)";
    if (w.size() >= 2) {
        // Each of these ends in an error too, but one that names the right command: phone dial is
        // answered with key <digits>.
        for (const auto& [word, command] : kTelephone) {
            if (w[1] == word)
                return error = "phone " + w[1] + ": the telephone's " + w[1] + " is " + command +
                               ", without phone (" + usage + ")",
                       false;
        }
    }
    return error = (w.size() < 2 ? "phone takes a word" : "unknown phone command " + w[1]) + " (" +
                   usage + "; the telephone itself is hook, key and talk)",
           false;
}

// line echo [model=delay|d2..d9] [erl=DB] [delay=N] | line echo off | line noise <rms>
// | line caller <file.wav> | line caller tone <Hz> [level=N] | line caller off
bool ScenarioRunner::LineAudio(const Words& w, std::string& error) {
    // Turns the words into one LineAudioCommand for the target, for line and phone alike. The
    // branches are tried in order, and some forms are told apart only by that order. Nothing
    // reaches the target until the whole line has been parsed.
    static const char* const kLineUsage =
        "line echo [model=delay|d2..d9] [erl=DB] [delay=N] [h2=F] [h3=F] | line echo off | line "
        "noise <rms> | line caller <file.wav> | line caller tone <Hz> [and=Hz] [level=N] [on=MS "
        "off=MS] | line caller off | line dc <gain>";
    using Verb = ScenarioTarget::LineAudioCommand::Verb;
    ScenarioTarget::LineAudioCommand c{};
    c.phoneSide = w[0] == "phone";
    const char* const kUsage = c.phoneSide ? kPhoneUsage : kLineUsage;
    // Takes a text only if strtod uses all of it and the value is finite: -30.5 passes, while an
    // empty text, 12dB and inf do not. out is written either way.
    auto decimal = [](const std::string& text, double& out) {
        char* end = nullptr;
        out = std::strtod(text.c_str(), &end);
        return !text.empty() && *end == 0 && std::isfinite(out);
    };
    // Must come before the general echo branch, which would refuse off as an unknown option.
    if (w[1] == "echo" && w.size() == 3 && w[2] == "off") {
        c.verb = Verb::kEchoOff;
    } else if (w[1] == "echo") {
        c.verb = Verb::kEcho;
        // Options come in any order, and a repeated one replaces the earlier value. The model name
        // is not checked here, only passed on.
        for (size_t i = 2; i < w.size(); ++i) {
            std::string key, value;
            bool ok = SplitOption(w[i], key, value);
            if (ok && key == "model") {
                c.model = value;
            } else if (ok && key == "erl") {
                ok = decimal(value, c.erlDb);
            } else if (ok && key == "delay") {
                ok = ParseNumber(value, c.delay) && value[0] != '-';
            } else if (ok && (key == "h2" || key == "h3")) {
                ok = decimal(value, key == "h2" ? c.h2 : c.h3) &&
                     std::fabs(key == "h2" ? c.h2 : c.h3) <= 10;
            } else {
                ok = false;
            }
            if (!ok) return error = "bad " + w[i] + " (" + kUsage + ")", false;
        }
    } else if (w[1] == "noise") {
        c.verb = Verb::kNoise;
        if (w.size() != 3 || !decimal(w[2], c.rms) || c.rms < 0 || c.rms > 10000) {
            return error = w[0] + " noise <rms>: 0 to 10000 (" + kUsage + ")", false;
        }
    } else if (w[1] == "dc") {
        c.verb = Verb::kDcGain;
        if (w.size() != 3 || !decimal(w[2], c.gain) || c.gain < 0 || c.gain > 100) {
            return error = std::string("line dc <gain>: 0 to 100 (") + kUsage + ")", false;
        }
    } else if (w.size() == 3 && w[2] == "off") {
        // With echo, noise and dc handled, only line caller is left, so w[1] is not tested again.
        c.verb = Verb::kCallerOff;
    } else if (w.size() >= 4 && w[2] == "tone") {
        c.verb = Verb::kCallerTone;
        // Both ends are excluded: 4799.5 Hz passes, 0 and 4800 do not. and= has the same range.
        bool ok = decimal(w[3], c.hz) && c.hz > 0 && c.hz < 4800;
        for (size_t i = 4; ok && i < w.size(); ++i) {
            std::string key, value;
            uint32_t v = 0;
            ok = SplitOption(w[i], key, value);
            if (ok && key == "and") {
                ok = decimal(value, c.hz2) && c.hz2 > 0 && c.hz2 < 4800;
            } else if (ok && key == "level") {
                ok = ParseNumber(value, v) && v <= 32767;
                c.level = static_cast<int32_t>(v);
            } else if (ok && (key == "on" || key == "off")) {
                ok = ParseNumber(value, v) && value[0] != '-' && v <= 60000;
                (key == "on" ? c.onMs : c.offMs) = v;
            } else {
                ok = false;
            }
        }
        // A pause needs a burst to go with it: off=200 alone is refused, while on=200 alone is
        // accepted.
        if (!ok || (c.offMs != 0 && c.onMs == 0)) return error = kUsage, false;
    } else if (w.size() == 3) {
        // A single word left over is a file name. Since off is tested earlier, a file of that name
        // has to be written ./off.
        c.verb = Verb::kCallerFile;
        c.path = w[2];
        if (!c.path.empty() && c.path[0] != '/') {
            // For a scenario tests/a.txt, b.wav becomes tests/b.wav, wherever the runner was
            // started.
            c.path = (std::filesystem::path(name_).parent_path() / c.path).string();
        }
    } else {
        return error = kUsage, false;
    }
    return target_.LineAudio(c, error);
}

bool ScenarioRunner::CmdJacks(const Words& w, std::string& error) {
    if (w.size() != 2 || (w[1] != "swapped" && w[1] != "normal")) {
        return error = "jacks swapped|normal", false;
    }
    target_.SetJacksSwapped(w[1] == "swapped");
    return true;
}

bool ScenarioRunner::CmdRing(const Words& w, std::string& error) {
    if (w.size() != 1) return error = "ring takes nothing", false;
    target_.Ring();
    return true;
}

// Checks the keys and both times before Dial, so a line with a bad word dials nothing: key 12X is
// refused before the 1 sounds.
bool ScenarioRunner::CmdKey(const Words& w, std::string& error) {
    static const char* const kUsage =
        "key <keys> [on=MS] [off=MS]: keys of 0-9 * # A-D, MS up to 10000";
    if (w.size() < 2 || w[1].empty()) return error = kUsage, false;
    for (char c : w[1]) {
        double low = 0, high = 0;
        if (!mirel::sim::KeypadTones::Frequencies(c, low, high)) {
            return error = std::string("not a key: '") + c + "' (" + kUsage + ")", false;
        }
    }
    uint32_t ms[2] = {60, 60};  // on, off
    for (size_t i = 2; i < w.size(); ++i) {
        std::string key, value;
        if (!SplitOption(w[i], key, value) || (key != "on" && key != "off")) {
            return error = kUsage, false;
        }
        // v refers to the slot for on or off, so parsing writes the time straight into ms: key 5
        // on=100 gives 100 and 60.
        uint32_t& v = ms[key == "on" ? 0 : 1];
        if (!ParseNumber(value, v) || value[0] == '-' || v > kMaxKeyMs) {
            return error = "bad " + key + "=" + value + " (" + kUsage + ")", false;
        }
    }
    target_.Dial(w[1], ms[0], ms[1]);
    return true;
}

// Plays the agent's part: either switches whether it counts as running, or builds a message and
// delivers it as the agent's. running is tested first, so it is not taken for a message type.
bool ScenarioRunner::CmdAgent(const Words& w, std::string& error) {
    if (w.size() >= 2 && w[1] == "running") {
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) {
            return error = "agent running on|off", false;
        }
        target_.SetAgentRunning(w[2] == "on");
        return true;
    }
    // With the agent as the system, its messages are what the file checks.
    if (std::string(target_.Name()) == "agent")
        return error = "target agent: the agent's IMMs are checked (expect agent), not sent", false;
    IMM msg;
    std::vector<std::string> rest;
    if (!BuildImm(w, 1, msg, rest, error)) return error = "agent " + error, false;
    // Options that BuildImm passes back, such as handle=, have a use only in client send, so here
    // they are an error.
    if (!rest.empty()) return error = "unknown option " + rest[0], false;
    target_.FromAgent(msg);
    return true;
}

bool ScenarioRunner::CmdTarget(const Words& w, std::string& error) {
    // Chosen before the file runs (see main.cpp); here only checked.
    if (w.size() != 2) return error = "target <name>", false;
    if (w[1] != target_.Name()) return error = "target " + w[1] + " not in force", false;
    return true;
}

// talk <Hz> [level=N] | talk off: the telephone's voice.
bool ScenarioRunner::CmdTalk(const Words& w, std::string& error) {
    uint32_t hz = 0, level = 8000;
    // off leaves hz at 0, and that is what Talk gets. talk 0 is refused below, so off is the one
    // way to send it.
    const bool off = w.size() == 2 && w[1] == "off";
    if (!off &&
        (w.size() < 2 || w.size() > 3 || !ParseNumber(w[1], hz) || hz == 0 || hz >= 4800 ||
         (w.size() == 3 && (w[2].rfind("level=", 0) != 0 || !ParseNumber(w[2].substr(6), level) ||
                            level == 0 || level > 32767)))) {
        return error = "talk <Hz> [level=N] | talk off", false;
    }
    if (!target_.Talk(hz, static_cast<int32_t>(level))) {
        return error = "the target has no telephone voice", false;
    }
    return true;
}

// softphone|ivr play tone <Hz> [rate=R] [level=N] | play noise [rate=R] [level=N]
// | play <file.wav> | format play|capture <rate>
// | stop; and the softphone's older "tone <Hz>", straight into its playback channel.
bool ScenarioRunner::CmdSoftphone(const Words& w, std::string& error) {
    // The word chooses the stream: ivr is unit 2001, softphone unit 1001. The rest of the syntax
    // is the same except for the older tone form, which only softphone has.
    const bool ivr = w[0] == "ivr";
    const char* usage =
        "softphone|ivr play tone <Hz> [rate=R] [level=N] | play noise [rate=R] [level=N] | play "
        "<file.wav> | format "
        "play|capture <rate> | stop";
    ScenarioTarget::StreamCommand c{};
    c.unit = ivr ? 2001 : 1001;
    uint32_t freq = 0;
    // This form leaves Stream out and sets the tone directly. 0 is refused because stop uses it to
    // end the tone.
    if (!ivr && w.size() == 3 && w[1] == "tone") {
        if (!ParseNumber(w[2], freq) || freq == 0) return error = usage, false;
        if (!target_.SetSoftphoneTone(freq)) return error = "the target has no softphone", false;
        return true;
    }
    if (w.size() == 2 && w[1] == "stop") {
        // A softphone tone set by the older form is outside Stream, so stop has to end it
        // separately before the stop command goes out.
        if (!ivr) target_.SetSoftphoneTone(0);
        c.verb = ScenarioTarget::StreamCommand::kStop;
    } else if (w.size() == 4 && w[1] == "format" && (w[2] == "play" || w[2] == "capture")) {
        c.verb = ScenarioTarget::StreamCommand::kFormat;
        c.playback = w[2] == "play";
        if (!ParseNumber(w[3], c.rate)) return error = usage, false;
    } else if ((w.size() >= 4 && w[1] == "play" && w[2] == "tone") ||
               (w.size() >= 3 && w[1] == "play" && w[2] == "noise")) {
        const bool noise = w[2] == "noise";
        c.verb =
            noise ? ScenarioTarget::StreamCommand::kNoise : ScenarioTarget::StreamCommand::kTone;
        if (noise) c.level = 3000;
        if (!noise && !ParseNumber(w[3], c.hz)) return error = usage, false;
        // Options follow the frequency for tone (w[4] on), but noise has none, so they start at
        // w[3].
        for (size_t i = noise ? 3 : 4; i < w.size(); ++i) {
            uint32_t v = 0;
            const size_t eq = w[i].find('=');
            if (eq == std::string::npos || !ParseNumber(w[i].substr(eq + 1), v)) {
                return error = usage, false;
            }
            const std::string key = w[i].substr(0, eq);
            if (key == "rate") {
                c.rate = v;
            } else if (key == "level") {
                c.level = static_cast<int32_t>(v > 32767 ? 0 : v);
            } else {
                return error = "unknown option " + w[i], false;
            }
        }
    } else if (w.size() == 3 && w[1] == "play") {
        c.verb = ScenarioTarget::StreamCommand::kFile;
        c.path = w[2];
        // A relative path is the scenario file's neighbour.
        if (!c.path.empty() && c.path[0] != '/') {
            c.path = (std::filesystem::path(name_).parent_path() / c.path).string();
        }
    } else {
        return error = usage, false;
    }
    return target_.Stream(c, error);
}

// Starts a recording in one of two ways: the target makes it, or, for phone on a target that does
// not record the telephone itself, the runner opens the file through ear_. The line naming the
// file is printed only after success.
bool ScenarioRunner::CmdRecord(const Words& w, std::string& error) {
    if (w.size() != 3)
        return error = "record phone|line|echo|softphone|ivr|vclog <file.wav>", false;
    std::string path = w[2];
    if (!path.empty() && path[0] != '/') path = options_.outDir + "/" + path;
    // Only phone can go past this block, and only when RecordsPhone is false. An unknown source
    // such as foo goes in and is left to RecordAudio to judge.
    if (w[1] != "phone" || target_.RecordsPhone()) {
        if (!target_.RecordAudio(w[1], path, error)) return false;
        std::fprintf(out_, "%s: recording %s to %s\n", name_.c_str(), w[1].c_str(),
                     Shown(path).c_str());
        return true;
    }
    if (!ear_.Open(path, target_.EarRate()))
        return error = CannotWrite(path, ear_.LastErrno()), false;
    std::fprintf(out_, "%s: recording the telephone to %s\n", name_.c_str(), Shown(path).c_str());
    return true;
}

}  // namespace mirel::scenario
