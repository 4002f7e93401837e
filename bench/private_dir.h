// A benchmark's own folder for the registry store, the pipes and drive C
// (never the user's): made once under /tmp, named by MIREL_REGISTRY,
// MIREL_PIPE_DIR and MIREL_DRIVE_C from then on. The program removes it before it exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace mirel::bench {

inline const std::string& PrivateDir(const char* name) {
    static const std::string dir = [name] {
        std::string pattern = std::string("/tmp/mirel-bench-") + name + "-XXXXXX";
        std::string d = mkdtemp(pattern.data());
        setenv("MIREL_PIPE_DIR", (d + "/pipes").c_str(), 1);
        setenv("MIREL_REGISTRY", (d + "/registry.db").c_str(), 1);
        setenv("MIREL_DRIVE_C", (d + "/C").c_str(), 1);
        return d;
    }();
    return dir;
}

}  // namespace mirel::bench
