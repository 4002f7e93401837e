/*
 * Makes the softphone client for a selection index. The caller owns the new object and must check
 * for null, which an index without a case, such as 3, gives.
 */
#include "agent/softphone_clients.h"

#include "agent/eyebeam_api_client.h"
#include "agent/qq_api_client.h"
#include "agent/skype_api_client.h"
#include "agent/teltel_api_client.h"
#include "agent/thinkit_api_client.h"

CMirelApiClient* CreateBuiltInSoftphoneClient(uint32_t index) {
    switch (index) {
        case 0:
            return new CSkypeApiClient();
        case 1:
            return new QQApiClient();
        case 2:
            return new CThinkItApiClient();
        case 4:
            return new CEyebeamApiClient();
        case 10:
            return new CTelTelApiClient();
        default:
            return nullptr;
    }
}
