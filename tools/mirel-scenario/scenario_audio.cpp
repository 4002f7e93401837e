// The verbs of the scenario runner that act as another program: the audio
// endpoints and a recorder agent client.
#include <filesystem>

#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/scenario_words.h"

namespace mirel::scenario {

// Checks the words, then has the target play or record through the named endpoint. The two forms
// differ in length as well as verb: play takes exactly 4 words and record exactly 5, so play with
// a rate ends in the usage text.
bool ScenarioRunner::CmdAudio(const Words& w, std::string& error) {
    static const char* kUsage =
        "audio play Wave1|Wave2 <file.wav> | audio record Wave1|Wave2 <file.wav> rate=R";
    // The comma stores the usage text in error and then returns false, a form used for the
    // refusals here.
    if (w.size() < 4 || (w[2] != "Wave1" && w[2] != "Wave2")) return error = kUsage, false;
    ScenarioTarget::EndpointAudioCommand c;
    c.filter = w[2];
    c.path = w[3];
    if (w[1] == "play" && w.size() == 4) {
        // A relative path is the scenario file's neighbour.
        if (!c.path.empty() && c.path[0] != '/')
            c.path = (std::filesystem::path(name_).parent_path() / c.path).string();
    } else if (w[1] == "record" && w.size() == 5 && w[4].rfind("rate=", 0) == 0 &&
               ParseNumber(w[4].substr(5), c.rate) && c.rate > 0 && c.rate <= 192000) {
        c.play = false;
        // Recordings go below the output folder, while a file to play is looked up beside the
        // scenario file.
        if (!c.path.empty() && c.path[0] != '/') c.path = options_.outDir + "/" + c.path;
    } else {
        return error = kUsage, false;
    }
    if (!target_.EndpointAudio(c, error)) return false;
    // A recording the filter refused leaves no file, and no line naming one.
    if (std::error_code ignored; c.play || std::filesystem::exists(c.path, ignored))
        std::fprintf(out_, "%s: audio %s %s %s\n", name_.c_str(), w[1].c_str(), c.filter.c_str(),
                     Shown(c.path).c_str());
    return true;
}

bool ScenarioRunner::CmdRecAgent(const Words& w, std::string& error) {
    static const char* kUsage =
        "recagent start <id> [raw=FILE] [NAME...] | recagent pause <id> | recagent stop <id>";
    if (w.size() < 3) return error = kUsage, false;
    ScenarioTarget::RecAgentCommand c;
    c.id = w[2];
    // start sets no verb and so relies on the one a new RecAgentCommand holds.
    if (w[1] == "start") {
        for (size_t i = 3; i < w.size(); ++i) {
            if (w[i].rfind("raw=", 0) == 0 && w[i].size() > 4) {
                c.raw = w[i].substr(4);
                if (c.raw[0] != '/') c.raw = options_.outDir + "/" + c.raw;
            } else if (!w[i].empty() && w[i].size() < 8 && w[i][0] != '-') {
                // A name has 1 to 7 characters and no leading dash: Wave1 passes, recorder with
                // its 8 letters does not. Names keep the order of the line.
                c.names.push_back(w[i]);
            } else {
                return error = "not a channel name: " + w[i], false;
            }
        }
    } else if (w[1] == "pause" && w.size() == 3) {
        c.verb = ScenarioTarget::RecAgentCommand::kPause;
    } else if (w[1] == "stop" && w.size() == 3) {
        c.verb = ScenarioTarget::RecAgentCommand::kStop;
    } else {
        return error = kUsage, false;
    }
    return target_.RecAgent(c, error);
}

}  // namespace mirel::scenario
