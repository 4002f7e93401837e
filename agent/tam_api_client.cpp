#include "agent/tam_api_client.h"

CTamApiClient::CTamApiClient(uint32_t mode) : m_Mode(mode) {
    SetSoftphoneName("TAM");
    SetConnectionStatus(STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED, 0, 0);
}

CTamApiClient::~CTamApiClient() = default;

void CTamApiClient::Run() {}

void CTamApiClient::OnVoipAdapterAttach() {
    CMirelApiClient::OnVoipAdapterAttach();
    SendAgentStatus(m_Mode == 1 ? AgentTransparentSoftPhone : AgentNoSoftPhone);
    SendAgentStatus(AgentConnectedToVoip);
}
