// Shared pieces of the fuzz targets: a private folder per process for the
// registry file and the pipes, and a check that stops the run when a
// property of the code under test does not hold.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/clock/wait_test_support.h"

namespace mirel::fuzz {

// A new folder below $TMPDIR (or /dev/shm, where the registry file costs no
// disk writes, or /tmp), made once per process.
inline const std::string& PrivateDir() {
    // Never destroyed: the exit handler that removes the folder needs it.
    static const std::string* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && *tmp != '\0'  ? tmp
                           : access("/dev/shm", W_OK) == 0 ? "/dev/shm"
                                                           : "/tmp";
        std::string pattern = base + "/mirel-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(PrivateDir(), ec);
        });
        return new std::string(made);
    }();
    return *dir;
}

// Points MIREL_REGISTRY, MIREL_PIPE_DIR and TMPDIR into the private folder,
// so a target never touches the user's registry or pipes.
inline void UsePrivateEnvironment() {
    setenv("TMPDIR", PrivateDir().c_str(), 1);
    setenv("MIREL_REGISTRY", (PrivateDir() + "/registry.db").c_str(), 1);
    setenv("MIREL_PIPE_DIR", (PrivateDir() + "/pipes").c_str(), 1);
}

// Waits until done() holds; false after the patience is spent (a peer
// thread that never gets there is a finding, not a hang).
template <typename Pred>
bool WaitFor(Pred done, std::chrono::seconds patience = std::chrono::seconds(20)) {
    return mirel::testing::WaitUntil("a fuzzed case's work", done, patience);
}

// A property that must hold for every input: a failure is a finding.
#define MIREL_FUZZ_CHECK(cond)                                                            \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

}  // namespace mirel::fuzz
