// mirel-softphone: a scripted softphone on the user's desktop (see
// sim/softphones/README.md).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "sim/softphones/peer_script.h"
#include "sim/softphones/scripted_softphone.h"

namespace {

int Usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: mirel-softphone PROTOCOL [--answer N|no] [--silent] [--title TEXT] "
                 "[--script FILE] [--capture FILE]\n"
                 "  PROTOCOL        skype, thinkit, fernwick, qq, eyebeam or teltel\n"
                 "  --answer N|no   answer a discover with attach status N (default 0), or not\n"
                 "  --silent        leave \"ping\" unanswered\n"
                 "  --script FILE   run the steps of FILE, then end (0: every step passed);\n"
                 "                  without it the steps come from standard input\n"
                 "  --capture FILE  append each command to FILE: dwData, cbData (u32 each,\n"
                 "                  little-endian), then its bytes\n");
    return out == stdout ? 0 : 2;
}

// A command's text with bytes outside printable ASCII as \xNN.
std::string Printable(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    if (argc < 2 || argv[1][0] == '-') return Usage();
    const std::string protocol = argv[1];
    mirel::sim::PeerOptions options;
    std::string script;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--answer" && i + 1 < argc) {
            std::vector<std::string> words = {"answer", argv[++i]};
            mirel::sim::PeerStep step;
            std::string error;
            if (!mirel::sim::ParsePeerWords(words, step, error)) return Usage();
            options.answer = step.answer;
        } else if (a == "--silent") {
            options.silent = true;
        } else if (a == "--title" && i + 1 < argc) {
            options.title = argv[++i];
        } else if (a == "--capture" && i + 1 < argc) {
            options.capture = argv[++i];
        } else if (a == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else {
            return Usage();
        }
    }
    std::vector<mirel::sim::PeerStep> steps;
    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "mirel-softphone: cannot read %s\n", script.c_str());
            return 2;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!mirel::sim::ParsePeerScript(text.str(), steps, error)) {
            std::fprintf(stderr, "mirel-softphone: %s: %s\n", script.c_str(), error.c_str());
            return 2;
        }
    }

    mirel::sim::ScriptedSoftphone peer;
    peer.onEvent = [](const mirel::sim::PeerEvent& e) {
        if (e.kind == mirel::sim::PeerEvent::kDiscover) {
            std::printf("discover %s from %u\n", e.text.c_str(), e.from);
        } else {
            std::printf("< %s\n", Printable(e.text).c_str());
        }
        std::fflush(stdout);
    };
    peer.onViolation = [](const std::string& text) {
        std::printf("! %s\n", Printable(text).c_str());
        std::fflush(stdout);
    };
    std::string error;
    if (!peer.Start(protocol, options, error)) {
        std::fprintf(stderr, "mirel-softphone: %s\n", error.c_str());
        return 1;
    }
    std::printf("ready %u\n", peer.Window());
    std::fflush(stdout);

    mirel::sim::PeerScriptRunner runner(peer, stdout);
    bool ok = true;
    if (!script.empty()) {
        ok = runner.RunAll(steps);
    } else {
        int number = 0;
        for (std::string line; std::getline(std::cin, line);) {
            ++number;
            std::vector<std::string> words;
            mirel::sim::PeerStep step;
            if (!mirel::sim::SplitPeerLine(line, words, error) ||
                (!words.empty() && words[0][0] != '#' &&
                 !mirel::sim::ParsePeerWords(words, step, error))) {
                std::printf("line %d: error: %s\n", number, error.c_str());
                std::fflush(stdout);
                continue;
            }
            if (words.empty() || words[0][0] == '#') continue;
            step.line = number;
            ok = runner.Run(step) && ok;
        }
    }
    peer.Stop();
    return ok && peer.Violations().empty() ? 0 : 1;
}
