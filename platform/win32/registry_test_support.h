// Tests: a private registry file for the lifetime of one object.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/winbase/registry_store.h"
#include "platform/winbase/scoped_env_test_support.h"

namespace mirel::registry {

// Points MIREL_REGISTRY at a new file in a new temporary folder (below
// $TMPDIR, else /tmp) and closes
// the process's store, so the next call opens the new file; removes both
// afterwards.
class TempRegistry {
  public:
    TempRegistry() {
        const char* tmp = getenv("TMPDIR");
        const std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        std::string pattern = base + "/mirel-reg-XXXXXX";
        const char* dir = mkdtemp(pattern.data());
        dir_ = dir ? dir : base;
        path_ = dir_ + "/registry.db";
        Store::CloseDefault();
        env_.emplace("MIREL_REGISTRY", path_);
    }
    ~TempRegistry() {
        Store::CloseDefault();
        env_.reset();
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            unlink((path_ + suffix).c_str());
        }
        rmdir(dir_.c_str());
    }
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    const std::string& path() const { return path_; }
    const std::string& dir() const { return dir_; }
    Store& store() { return *Store::Default(); }

  private:
    std::string dir_;
    std::string path_;
    std::optional<mirel::win32::testing::ScopedEnv> env_;
};

}  // namespace mirel::registry
