// The driver's main pool for every test of this binary, as the driver
// allocates it at entry: signal blocks then take their records from it, and a
// test can count the blocks left unfreed.
#include <gtest/gtest.h>

#include "drivers/jxusbvip/base/osdep.h"

namespace {

class DriverPool : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(SDAllocMainPool()); }
    void TearDown() override { SDFreeMainPool(); }
};

const ::testing::Environment* const g_pool = ::testing::AddGlobalTestEnvironment(new DriverPool);

}  // namespace
