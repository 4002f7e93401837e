// vadov's command line.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "host/usb_adapter_host.h"

namespace mirel::vadov {

struct Options {
    bool help = false;
    std::string registry;  // --registry; empty: MIREL_REGISTRY or its default
    std::string pipeDir;   // --pipe-dir; empty: MIREL_PIPE_DIR or its default
    std::string trace;     // --trace; empty: vadov.log beside the registry; "-": standard error
    std::string ear;       // --ear
    mirel::host::TelephoneOptions telephone;
};

// The words after the program's name; false with a message that names the
// word that was wrong.
bool ParseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The usage lines; with full, what vadov does and every default too.
void PrintUsage(std::FILE* out, bool full);

// Where the trace goes when --trace names nothing: vadov.log in the
// registry file's folder.
std::string DefaultTracePath(const std::string& registry);

}  // namespace mirel::vadov
