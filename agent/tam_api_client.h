// CTamApiClient: the client for the selections that drive no softphone:
// mode 0 "TAM" (answering machine and IVR only) and mode 1 "Transparent" (a
// softphone the agent does not control). It reports the softphone side as
// attached and connected from the start. Its message engine is the base
// window alone: through it the agent announces itself to the monitor, so
// that the monitor's settings changes (the answering machine's dialog) and
// its shutdown code reach the agent that runs.
#pragma once

#include "agent/mirel_api_client.h"

class CTamApiClient : public CMirelApiClient {
  public:
    explicit CTamApiClient(uint32_t mode);
    ~CTamApiClient() override;
    void Run() override;
    void OnVoipAdapterAttach() override;
    uint32_t Mode() const { return m_Mode; }

  private:
    uint32_t m_Mode;
};
