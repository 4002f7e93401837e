/*
 * Stands in where no softphone is driven: the connection flags are set at construction, Run has
 * nothing to start, and the agent's status goes out when the adapter attaches.
 */
#include "agent/tam_api_client.h"

#include "agent/message_engine.h"

CTamApiClient::CTamApiClient(uint32_t mode) : m_Mode(mode) {
    m_pMessageEngine = new CMessageEngine();
    SetSoftphoneName("TAM");
    SetConnectionStatus(STATUS_SOFTPHONE_ATTACHED | STATUS_SOFTPHONE_CONNECTED, 0, 0);
}

CTamApiClient::~CTamApiClient() {
    // Nothing may call into this client while it is taken apart.
    CIomanClient::Stop();
    delete m_pMessageEngine;
    m_pMessageEngine = nullptr;
}

void CTamApiClient::Run() {}

void CTamApiClient::OnVoipAdapterAttach() {
    CMirelApiClient::OnVoipAdapterAttach();
    // Any mode but 1 reports AgentNoSoftPhone.
    SendAgentStatus(m_Mode == 1 ? AgentTransparentSoftPhone : AgentNoSoftPhone);
    SendAgentStatus(AgentConnectedToVoip);
}
