// mirel-scenario FILE...: runs call-flow scenarios, each on the target its
// first command names, and prints each file's outcome, then "N passed, M
// failed, K skipped" over all checks.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/clock/clock.h"
#include "platform/win32/bounded_read.h"
#include "platform/win32/path_problem.h"
#include "tools/mirel-scenario/scenario_runner.h"
#include "tools/mirel-scenario/target_for.h"

namespace {

// A wrong command line gets only the two short lines, on stderr; the full text is kept for --help
// and goes to stdout.
void PrintUsage(std::FILE* out, bool full) {
    std::fprintf(out, "usage: mirel-scenario [--out DIR] [--target sm|usb] [-v] FILE...\n");
    if (!full) {
        std::fprintf(out, "mirel-scenario --help says what each option does\n");
        return;
    }
    std::fprintf(out,
                 "Runs each scenario FILE on the target its first command names (target NAME):\n"
                 "  sm       the state machine on the simulated card (a file naming no target)\n"
                 "  usb      the whole driver on the simulated adapter\n"
                 "  queues   the state machine behind the driver's client queues\n"
                 "  agent    the agent's softphone client alone\n"
                 "  stack    the programs as processes: vadov, the agent, a scripted softphone\n"
                 "  drivers  the kernel layer with the drivers and the virtual audio device\n"
                 "  --out DIR     where 'record' writes its files (default: the current folder)\n"
                 "  --target T    run the files that name no target on sm or usb; files for\n"
                 "                another target are skipped\n"
                 "  -v            print every event as it happens, and a whole-stack file's\n"
                 "                latencies and figures\n"
                 "Exit status: 0 every check passed, 1 a check failed or every file was skipped,\n"
                 "2 usage.\n");
}

struct Options {
    // Handed whole to every ScenarioRunner; outDir is also created by main before any file runs.
    mirel::scenario::RunOptions run;
    // Empty means that each file's own first command picks the target.
    std::string forced;  // --target
    std::vector<std::string> files;
    bool help = false;
};

// The words after the program's name; false with the word that was wrong.
bool ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--out" || arg == "--target") {
            // The comma expression stores the reason and returns false in one statement. The next
            // word is taken as the value even when it begins with a dash, so "--out -v" names a
            // folder called -v.
            if (i + 1 >= argc) return error = arg + " needs a value", false;
            (arg == "--out" ? o.run.outDir : o.forced) = argv[++i];
            // Checked as soon as the value is read, so after a successful parse forced is empty,
            // "sm" or "usb". A repeated option replaces the earlier value.
            if (arg == "--target" && o.forced != "sm" && o.forced != "usb")
                return error = "--target takes sm or usb, not " + o.forced, false;
        } else if (arg == "-v") {
            o.run.verbose = true;
        } else if (arg[0] == '-') {
            // A lone "-" ends here too, so it does not stand for standard input. An empty word has
            // a zero as its first character and falls through to the files.
            return error = "unknown option " + arg, false;
        } else {
            o.files.push_back(arg);
        }
    }
    // Reached only after every word has been accepted, so --help beside an unknown option is still
    // an error.
    if (o.files.empty() && !o.help) return error = "no scenario file", false;
    return true;
}

// The first row adds up checks, the second files. A file that cannot be read or gets no target
// without --target adds one to failed and nothing to filesRun, so failed may be above zero with no
// file run.
struct Totals {
    int passed = 0, failed = 0, skipped = 0;
    int filesRun = 0, filesSkipped = 0;
};

// The most a scenario file may hold: far more than any call flow, so that
// an input without an end (/dev/zero, a pipe) is refused instead of read
// for ever.
constexpr size_t kMaxScenarioFile = size_t{1} << 20;

// The file's text; false after saying why it cannot be run.
bool ReadScenario(const std::string& file, std::string& text) {
    // With an error code the test does not throw. A path that does not exist gives false here and
    // is reported by the read below, with its reason.
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        std::printf("%s: error: a folder, not a scenario file\nFAIL %s\n", file.c_str(),
                    file.c_str());
        return false;
    }
    switch (mirel::win32::ReadFileAtMost(file, kMaxScenarioFile, &text)) {
        case mirel::win32::BoundedRead::kRead:
            return true;
        case mirel::win32::BoundedRead::kTooLarge:
            // The shift turns bytes into MiB for the message: 1048576 >> 20 is 1.
            std::printf(
                "FAIL %s: it holds more than %zu MiB, more than any scenario file; "
                "nothing of it was run\n",
                file.c_str(), kMaxScenarioFile >> 20);
            return false;
        default:
            // The reason comes from errno, so no call that might change it may be put between the
            // read and this line.
            std::printf("FAIL %s: cannot read the file (%s)\n", file.c_str(), std::strerror(errno));
            return false;
    }
}

// One file on its target, its outcome counted.
void RunFile(const std::string& file, const Options& o, Totals& totals) {
    std::string text;
    if (!ReadScenario(file, text)) {
        ++totals.failed;
        return;
    }
    std::string why;
    const std::unique_ptr<mirel::scenario::ScenarioTarget> target =
        o.forced.empty() ? mirel::scenario::TargetFor(text, why)
                         : mirel::scenario::TargetFor(text, o.forced, why);
    // Without --target, having no target fails the file, since its own text decides. With
    // --target, the same result only means that the file is not for the forced target, which is a
    // skip and leaves failed alone.
    if (target == nullptr && o.forced.empty()) {
        std::printf("FAIL %s: %s\n", file.c_str(), why.c_str());
        ++totals.failed;
        return;
    }
    if (target == nullptr) {
        std::printf("SKIP %s: %s\n", file.c_str(), why.c_str());
        ++totals.filesSkipped;
        return;
    }
    target->verbose = o.run.verbose;
    // The runner works on the target by reference; target is declared first and so is destroyed
    // after it.
    mirel::scenario::ScenarioRunner runner(*target, o.run, stdout);
    const mirel::scenario::FileResult r = runner.Run(file, text);
    // Skipped checks are left out of the sum: 3 passed, 1 failed and 2 skipped print "3 of 4
    // checks passed, 2 skipped on target sm". A file whose checks were all skipped prints PASS
    // with 0 of 0.
    std::printf("%s %s (%d of %d checks passed", r.failed ? "FAIL" : "PASS", file.c_str(), r.passed,
                r.passed + r.failed);
    if (r.skipped != 0) std::printf(", %d skipped on target %s", r.skipped, target->Name());
    std::printf(")\n");
    // Pushes the outcome out before the next file starts, so that it is seen in time even when
    // stdout is a pipe and therefore buffered.
    std::fflush(stdout);
    ++totals.filesRun;
    totals.passed += r.passed;
    totals.failed += r.failed;
    totals.skipped += r.skipped;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::string error;
    if (!ParseOptions(argc, argv, o, error)) {
        std::fprintf(stderr, "mirel-scenario: %s\n", error.c_str());
        PrintUsage(stderr, false);
        return 2;
    }
    if (o.help) {
        PrintUsage(stdout, true);
        return 0;
    }
    // Done before any scenario runs, so a folder that cannot be made stops the program at once. A
    // folder that exists already is no error.
    if (!o.run.outDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(o.run.outDir, ec);
        if (ec) {
            // An empty answer means there is no special explanation for this path, and the
            // system's own message is printed instead.
            const std::string why = mirel::win32::MakePathProblem(o.run.outDir, true, ec.value());
            if (why.empty()) {
                std::fprintf(stderr, "mirel-scenario: cannot create %s: %s\n", o.run.outDir.c_str(),
                             ec.message().c_str());
            } else {
                std::fprintf(stderr,
                             "mirel-scenario: cannot create the folder %s (%s): name a folder of "
                             "your own with --out\n",
                             o.run.outDir.c_str(), why.c_str());
            }
            return 2;
        }
    }

    // The clock is switched and the pool allocated before the first target exists. RunFile
    // destroys its target before it returns, so none is left when the pool is freed after the
    // loop.
    mirel::clock::UseVirtual();
    SDAllocMainPool();
    Totals totals;
    for (const std::string& file : o.files) RunFile(file, o, totals);
    SDFreeMainPool();
    std::printf("%d passed, %d failed, %d skipped\n", totals.passed, totals.failed, totals.skipped);
    // At least one file was given, so no run and no failure means that each was skipped. Only
    // --target leads to a skip, hence forced has a name to print. The status is 1 so that a run
    // which checked nothing does not look like a success.
    if (totals.filesRun == 0 && totals.failed == 0) {
        std::printf("every file was skipped: none is for target %s\n", o.forced.c_str());
        return 1;
    }
    return totals.failed ? 1 : 0;
}
