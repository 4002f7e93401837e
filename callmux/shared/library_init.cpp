// Built only into libCallmux.so: the library's lines carry its own name.
#include "common/log.h"

namespace {

__attribute__((constructor)) void NameTheLog() {
    LogModuleName = "Callmux";
}

}  // namespace
