// No test takes the user's registry, pipe folder or drive C from the shell
// that runs ctest: this case runs as if the user's session had exported
// MIREL_REGISTRY, MIREL_PIPE_DIR and MIREL_DRIVE_C (its program's test
// environment), and none of them reaches it.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(UserSettingsTest, NoneReachesACase) {
    for (const char* name : {"MIREL_REGISTRY", "MIREL_PIPE_DIR", "MIREL_DRIVE_C"})
        EXPECT_EQ(std::getenv(name), nullptr) << name;
}

}  // namespace
