// CMiniportTopology: the topology filter "Topology" of the virtual audio
// device: a render line with volume (node 0) and mute (node 1), a capture
// line with volume (node 2) and the recording-source selector (node 3). The
// controls store their values in the adapter common's mixer registers.
#pragma once

#include "drivers/jxvad/adapter_common.h"
#include "platform/portcls/portcls.h"

class CMiniportTopology final : public IMiniportTopology, public PcRefCount {
  public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override;
    PC_IMPLEMENT_REFCOUNT(CMiniportTopology)

    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    NTSTATUS DataRangeIntersection(ULONG, const KSDATARANGE*, const KSDATARANGE*, ULONG, PVOID,
                                   PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }
    NTSTATUS Init(PUNKNOWN unknown_adapter, PRESOURCELIST resources, IPortTopology* port) override;

    IAdapterCommon* Adapter() { return adapter_; }

  private:
    ~CMiniportTopology();
    friend class PcRefCount;

    IAdapterCommon* adapter_ = nullptr;
    PPCFILTER_DESCRIPTOR description_ = nullptr;
};

// Creates the topology miniport (referenced) into *unknown.
NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown);

// The handler of every node property of the topology filter.
NTSTATUS PropertyHandlerGeneric(PCPROPERTY_REQUEST* request);
