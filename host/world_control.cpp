/*
 * Serves the text commands that steer the simulated adapter, telephone and line. Serve gathers
 * bytes into a line, ParseWorldCommand turns the line into a WorldCommand, and Run carries it out
 * on the adapter host or, through Act, on the simulated world. Each complete line within the
 * length limit gets one answer line that begins with "ok" or "error", and a wrong command leaves
 * the connection open. Parsing touches neither adapter nor world, so a refused line changes
 * nothing there.
 */
#include "host/world_control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "common/log.h"
#include "common/start_checks.h"
#include "drivers/jxusbvip/statemachine/sm_types.h"
#include "host/audio_endpoint.h"
#include "host/pipe_stream.h"
#include "host/usb_adapter_host.h"
#include "platform/win32/file_system.h"
#include "sim/phone/usb_world.h"

namespace mirel::host {

namespace {

// Counts the bytes before the line feed, a carriage return included: 1024 are accepted, and the
// next one ends the connection.
constexpr size_t kMaxLine = 1024;
constexpr uint32_t kMaxKeyMs = 10000;
constexpr uint32_t kMaxDropped = 100000;
constexpr uint32_t kMaxDelayMs = 10000;

bool ParseU32(const std::string& text, uint32_t limit, uint32_t& out) {
    // strtoul would skip leading blanks and take a sign, so the first character must be a digit.
    // On failure out keeps its value.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // errno catches a number too large for unsigned long, and the end pointer catches trailing
    // characters as in "12ms".
    if (errno != 0 || *end != '\0' || v > limit) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// The refusals use the comma operator: "return error = ..., false" sets the message and returns
// false. When the result is false, command may be partly filled and must not be run.
bool ParseWorldCommand(const std::string& line, WorldCommand& command, std::string& error) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string word; in >> word;) w.push_back(word);
    // Starts from the defaults, so nothing of an earlier command stays and fields that the line
    // does not name keep their default values.
    command = WorldCommand{};
    if (w.empty()) return error = "an empty line", false;
    const std::string& verb = w[0];
    if (verb == "hook") {
        if (w.size() != 2 || (w[1] != "off" && w[1] != "on")) return error = "hook off|on", false;
        command.verb = WorldCommand::kHook;
        command.value = w[1] == "off" ? HS_OffHook : HS_OnHook;
        return true;
    }
    if (verb == "line") {
        static const std::pair<const char*, uint32_t> kStates[] = {
            {"present", LS_PstnLinePresent},
            {"absent", LS_PstnLineNotPresent},
            {"active", LS_PstnLineActive},
            {"parallel", LS_PstnParallelPhoneActive},
            {"error", LS_Error}};
        for (const auto& [name, value] : kStates) {
            // The word count is tested inside the loop, so "line", "line active now" and an
            // unknown state all reach the same usage message below.
            if (w.size() == 2 && w[1] == name) {
                command.verb = WorldCommand::kLine;
                command.value = value;
                return true;
            }
        }
        return error = "line present|absent|active|parallel|error", false;
    }
    if (verb == "ring" || verb == "state" || verb == "health") {
        if (w.size() != 1) return error = verb + " takes nothing more", false;
        command.verb = verb == "ring"    ? WorldCommand::kRing
                       : verb == "state" ? WorldCommand::kState
                                         : WorldCommand::kHealth;
        return true;
    }
    if (verb == "dial") {
        if (w.size() < 2 || w[1].find_first_not_of("0123456789*#ABCDabcd") != std::string::npos)
            return error = "dial DIGITS [on=MS] [off=MS] (digits 0-9 * # A-D)", false;
        command.verb = WorldCommand::kDial;
        command.text = w[1];
        for (size_t i = 2; i < w.size(); ++i) {
            // The settings may come in either order, and a repeated one overwrites the first. For
            // "off=60" the field is offMs and the text after the equals sign, "60", is parsed into
            // it.
            uint32_t* field = w[i].rfind("on=", 0) == 0    ? &command.onMs
                              : w[i].rfind("off=", 0) == 0 ? &command.offMs
                                                           : nullptr;
            // A word without a known prefix stops at the null test, before anything is written
            // through field. Zero passes ParseU32 and is refused separately.
            if (field == nullptr || !ParseU32(w[i].substr(w[i].find('=') + 1), kMaxKeyMs, *field) ||
                *field == 0)
                return error = "bad " + w[i] + " (on=MS off=MS, 1 to 10000)", false;
        }
        return true;
    }
    if (verb == "talk") {
        // The level used when the line names none: "talk 440" gives value 440 and level 8000. It
        // is parsed unsigned, and its limit of 32767 makes the later cast to int32_t exact.
        uint32_t level = 8000;
        if (w.size() < 2 || w.size() > 3 || !ParseU32(w[1], 4000, command.value) ||
            (w.size() == 3 && !ParseU32(w[2], 32767, level)))
            return error = "talk HZ [LEVEL] (Hz up to 4000, level up to 32767)", false;
        command.verb = WorldCommand::kTalk;
        command.level = static_cast<int32_t>(level);
        return true;
    }
    if (verb == "ear") {
        // The file is the rest of the line: a name may hold blanks.
        const size_t name = line.find_first_not_of(" \t", line.find("ear") + 3);
        if (name == std::string::npos) return error = "ear FILE.wav|off", false;
        command.text = line.substr(name);
        command.verb = command.text == "off" ? WorldCommand::kEarOff : WorldCommand::kEar;
        return true;
    }
    if (verb == "adapter") {
        if (w.size() != 2 || (w[1] != "unplug" && w[1] != "plug"))
            return error = "adapter unplug|plug", false;
        command.verb = w[1] == "unplug" ? WorldCommand::kUnplug : WorldCommand::kPlug;
        return true;
    }
    if (verb == "drop") {
        // Zero is within ParseU32's range, so it needs its own test here and in delay.
        if (w.size() != 3 || (w[1] != "in" && w[1] != "out") ||
            !ParseU32(w[2], kMaxDropped, command.value) || command.value == 0)
            return error = "drop in|out N (packets, 1 to 100000)", false;
        command.verb = w[1] == "in" ? WorldCommand::kDropIn : WorldCommand::kDropOut;
        return true;
    }
    if (verb == "delay") {
        if (w.size() != 2 || !ParseU32(w[1], kMaxDelayMs, command.value) || command.value == 0)
            return error = "delay MS (1 to 10000)", false;
        command.verb = WorldCommand::kDelay;
        return true;
    }
    return error = "unknown command " + verb, false;
}

// The connections object calls Serve with each pipe and the handle that tells it to stop.
WorldControl::WorldControl(UsbAdapterHost* adapter)
    : adapter_(adapter),
      connections_("VADOV\\WORLD", [this](NPipe* pipe, HANDLE stop) { Serve(pipe, stop); }) {}

// Works in three stages: commands that build their own answer, then those that go to the adapter
// host, and last those that need the simulated world and so run inside Act. A new verb must be
// handled in one of them, as an unhandled one falls through to the end and is answered "ok".
std::string WorldControl::Run(const WorldCommand& command) {
    switch (command.verb) {
        case WorldCommand::kState:
            return std::string("ok ringing=") + (adapter_->Ringing() ? "1" : "0");
        case WorldCommand::kHealth: {
            std::string answer = "ok " + adapter_->Health();
            for (const AudioEndpoint* e : endpoints_) answer += e->Figures();
            return answer;
        }
        case WorldCommand::kEar: {
            // Only a file takes a WAV file's header again as it grows, and a
            // file of another kind is not written over.
            std::string local;
            if (mirel::win32::MapPath(command.text.c_str(), &local)) {
                const std::string kept = mirel::OutputFileProblem(local, mirel::OutputKind::kWav);
                if (!kept.empty()) return "error " + kept;
            }
            // Stays 0 when the failure has no system error to report, and the answer then leaves
            // out the reason in brackets.
            int why = 0;
            if (adapter_->RecordEar(command.text, &why)) return "ok";
            return "error cannot write " + command.text +
                   (why != 0 ? std::string(" (") + std::strerror(why) + ")" : std::string());
        }
        case WorldCommand::kEarOff:
            adapter_->RecordEar("");
            return "ok";
        default:
            break;
    }
    std::string error;
    switch (command.verb) {
        case WorldCommand::kUnplug:
            return adapter_->Unplug(error) ? "ok" : "error " + error;
        case WorldCommand::kPlug:
            return adapter_->Plug(error) ? "ok" : "error " + error;
        case WorldCommand::kDropIn:
        case WorldCommand::kDropOut:
            // Asked first because DropPackets gives back no result here that could tell the client
            // of an unplugged adapter.
            if (!adapter_->Plugged()) return "error the adapter is unplugged";
            adapter_->DropPackets(command.verb == WorldCommand::kDropIn, command.value);
            return "ok";
        case WorldCommand::kDelay:
            return adapter_->DelayCompletions(command.value, error) ? "ok" : "error " + error;
        default:
            break;
    }
    // The lambda holds references to command and error, and error is read right after Act, so the
    // work has to be finished when Act returns. Of these commands only line can set error.
    adapter_->Act([&command, &error](mirel::sim::UsbWorld& world) {
        switch (command.verb) {
            case WorldCommand::kHook:
                world.SetHook(command.value);
                break;
            case WorldCommand::kLine:
                world.SetLine(command.value, error);
                break;
            case WorldCommand::kRing:
                world.Ring();
                break;
            case WorldCommand::kDial:
                world.Dial(command.text, command.onMs, command.offMs);
                break;
            case WorldCommand::kTalk:
                world.Talk(command.value, command.level);
                break;
            default:
                break;
        }
    });
    return error.empty() ? "ok" : "error " + error;
}

// Handles one connection, one command at a time: the next line is not read until the answer to the
// last one is written, so answers come in the order of the commands. It returns when a read or
// write does not complete, and an unfinished last line is then dropped without being run.
void WorldControl::Serve(NPipe* pipe, HANDLE stop) {
    std::string line;
    for (;;) {
        char c = 0;
        if (PipeReadExact(pipe, &c, 1, stop, INFINITE) != PipeWait::kDone) return;
        if (c != '\n') {
            line.push_back(c);
            if (line.size() > kMaxLine) {
                LogMessage("VADOV: WORLD: a line of more than %u bytes ends the connection",
                           static_cast<unsigned>(kMaxLine));
                return;
            }
            continue;
        }
        // Accepts lines that end in CR LF as well; only one carriage return is removed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        WorldCommand command;
        std::string error;
        // Run is reached only when parsing succeeded; otherwise the parser's message becomes the
        // answer.
        std::string answer =
            ParseWorldCommand(line, command, error) ? Run(command) : "error " + error;
        answer.push_back('\n');
        // The buffer outlives the loop pass, so without this the next command would be appended to
        // the one just answered.
        line.clear();
        if (PipeWriteAll(pipe, answer.data(), static_cast<uint32_t>(answer.size()), stop,
                         INFINITE) != PipeWait::kDone)
            return;
    }
}

}  // namespace mirel::host
