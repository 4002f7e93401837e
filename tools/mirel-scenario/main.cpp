// mirel-scenario FILE...: runs call-flow scenarios on the simulated card and
// prints each file's outcome, then "N passed, M failed" over all checks.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/clock/clock.h"
#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/target_for.h"

namespace {

// The usage text on out; 0 when asked for with --help (stdout), else 2.
int Usage(std::FILE* out = stderr) {
    std::fprintf(
        out,
        "usage: mirel-scenario [--out DIR] [--target sm|usb] [-v] FILE...\n"
        "  --out DIR     where 'record' writes its files (default: the current folder)\n"
        "  --target T    run the files on the state machine (sm) or the whole driver on\n"
        "                the simulated adapter (usb); files for other targets are skipped\n"
        "  -v            print every event as it happens\n");
    return out == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    mirel::scenario::RunOptions options;
    std::vector<std::string> files;
    std::string forced;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return Usage(stdout);
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            options.outDir = argv[++i];
        } else if (std::strcmp(argv[i], "--target") == 0 && i + 1 < argc) {
            forced = argv[++i];
            if (forced != "sm" && forced != "usb") return Usage();
        } else if (std::strcmp(argv[i], "-v") == 0) {
            options.verbose = true;
        } else if (argv[i][0] == '-') {
            return Usage();
        } else {
            files.emplace_back(argv[i]);
        }
    }
    if (files.empty()) return Usage();

    if (!options.outDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(options.outDir, ec);
        if (ec) {
            std::fprintf(stderr, "mirel-scenario: cannot create %s: %s\n", options.outDir.c_str(),
                         ec.message().c_str());
            return 2;
        }
    }

    mirel::clock::UseVirtual();
    SDAllocMainPool();
    int passed = 0, failed = 0, skipped = 0;
    for (const std::string& file : files) {
        std::error_code ec;
        if (std::filesystem::is_directory(file, ec)) {
            std::printf("%s: error: a folder, not a scenario file\nFAIL %s\n", file.c_str(),
                        file.c_str());
            ++failed;
            continue;
        }
        std::ifstream in(file);
        if (!in) {
            std::printf("FAIL %s: cannot read the file\n", file.c_str());
            ++failed;
            continue;
        }
        std::stringstream text;
        text << in.rdbuf();
        std::string why;
        const std::unique_ptr<mirel::scenario::ScenarioTarget> target =
            forced.empty() ? mirel::scenario::TargetFor(text.str())
                           : mirel::scenario::TargetFor(text.str(), forced, why);
        if (target == nullptr) {
            std::printf("SKIP %s: %s\n", file.c_str(), why.c_str());
            continue;
        }
        mirel::scenario::ScenarioRunner runner(*target, options, stdout);
        const mirel::scenario::FileResult r = runner.Run(file, text.str());
        std::printf("%s %s (%d of %d checks passed", r.failed ? "FAIL" : "PASS", file.c_str(),
                    r.passed, r.passed + r.failed);
        if (r.skipped != 0) std::printf(", %d skipped on target %s", r.skipped, target->Name());
        std::printf(")\n");
        std::fflush(stdout);
        passed += r.passed;
        failed += r.failed;
        skipped += r.skipped;
    }
    SDFreeMainPool();
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    return failed ? 1 : 0;
}
