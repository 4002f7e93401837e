#include "agent/softphone_clients.h"

#include "agent/skype_api_client.h"
#include "agent/thinkit_api_client.h"

CMirelApiClient* CreateBuiltInSoftphoneClient(uint32_t index) {
    switch (index) {
        case 0:
            return new CSkypeApiClient();
        case 2:
            return new CThinkItApiClient();
        default:
            return nullptr;
    }
}
