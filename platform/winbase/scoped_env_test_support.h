// Tests: an environment variable set for the lifetime of one object, and
// given back its earlier value (or unset again) afterwards. A test that only
// unset what it had set would leave the rest of its binary, and the programs
// that binary starts, on the user's own registry or pipe directory.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace mirel::win32::testing {

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace mirel::win32::testing
