// The softphone clients built into the agent, by SoftPhoneType index; null
// for an index without one here. The agent program installs it as its
// softphone client factory (SetSoftphoneClientFactory); a runner standing in
// for the program may install it too.
#pragma once

#include <cstdint>

class CMirelApiClient;

CMirelApiClient* CreateBuiltInSoftphoneClient(uint32_t index);
