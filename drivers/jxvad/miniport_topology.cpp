/*
 * Describes a mixer filter of four pins and four nodes and answers the property requests for its
 * volumes, mute and source selector. The nodes' automation tables all lead to
 * PropertyHandlerGeneric, which picks a handler by property id; the handler checks sizes and then
 * reads or writes the adapter, where the values are kept. Init must succeed first, because it
 * fetches the adapter and sets the description that GetDescription hands out. Sizes travel both
 * ways in ValueSize: the caller's buffer size on entry, the size used or needed on return.
 */
#include "drivers/jxvad/miniport_topology.h"

#include <new>

#include "drivers/jxvad/vad_trace.h"
#include "platform/kernel/pool.h"

namespace {

// Used both to declare the properties and to answer basic support queries, so the two agree.
constexpr ULONG kAccessGetSetBasic =
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// Shared by all four pins. They carry analog signals, so there is no sample rate or width to
// state.
const KSDATARANGE kAnalogRange = {
    sizeof(KSDATARANGE),        0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG,
    KSDATAFORMAT_SPECIFIER_NONE};

const PCPROPERTY_ITEM kVolumeProperty[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kAccessGetSetBasic, PropertyHandlerGeneric}};
const PCPROPERTY_ITEM kMuteProperty[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE, kAccessGetSetBasic, PropertyHandlerGeneric}};
const PCPROPERTY_ITEM kMuxProperty[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUX_SOURCE, kAccessGetSetBasic, PropertyHandlerGeneric}};
const PCAUTOMATION_TABLE kVolumeTable = {1, kVolumeProperty};
const PCAUTOMATION_TABLE kMuteTable = {1, kMuteProperty};
const PCAUTOMATION_TABLE kMuxTable = {1, kMuxProperty};

// The place in this array is the pin number used in kConnections: 0 and 1 lead in, 2 and 3 lead
// out.
const PCPIN_DESCRIPTOR kPins[] = {
    {0, 0, 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr,
     &kAnalogRange},
    {0, 0, 0, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_MICROPHONE, nullptr,
     &kAnalogRange},
    {0, 0, 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSNODETYPE_SPEAKER,
     &KSAUDFNAME_VOLUME_CONTROL, &kAnalogRange},
    {0, 0, 0, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE, &KSCATEGORY_AUDIO, nullptr,
     &kAnalogRange},
};
// The place in this array is the node number. It is used in kConnections and is also passed to the
// adapter to pick the volume or mute, so reordering the nodes changes which stored value each one
// reaches.
const PCNODE_DESCRIPTOR kNodes[] = {
    {&kVolumeTable, &KSNODETYPE_VOLUME, &KSAUDFNAME_WAVE_VOLUME},
    {&kMuteTable, &KSNODETYPE_MUTE, &KSAUDFNAME_WAVE_MUTE},
    {&kVolumeTable, &KSNODETYPE_VOLUME, &KSAUDFNAME_MIC_VOLUME},
    {&kMuxTable, &KSNODETYPE_MUX, &KSAUDFNAME_RECORDING_SOURCE},
};
// Each entry reads from node, from pin, to node, to pin; on a node, pin 1 is the input and pin 0
// the output. The first row runs from filter pin 0 through volume 0 and mute 1 to pin 2, the
// second from pin 1 through volume 2 and mux 3 to pin 3.
const PCCONNECTION_DESCRIPTOR kConnections[] = {
    {PCFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, PCFILTER_NODE, 2},
    {PCFILTER_NODE, 1, 2, 1}, {2, 0, 3, 1}, {3, 0, PCFILTER_NODE, 3},
};
// The counts 4, 4 and 6 are written by hand and must follow the arrays above.
const PCFILTER_DESCRIPTOR kDescription = {nullptr, 4, kPins, 4, kNodes, 6, kConnections};

// The cast goes down through IMiniportTopology, the same base QueryInterface hands out.
IAdapterCommon* AdapterOf(PCPROPERTY_REQUEST* request) {
    return static_cast<CMiniportTopology*>(static_cast<IMiniportTopology*>(request->MajorTarget))
        ->Adapter();
}

// Checks the sizes of a get or set of a value_size value with an
// instance_size instance.
NTSTATUS CheckPropertySizes(PCPROPERTY_REQUEST* request, ULONG value_size, ULONG instance_size) {
    if (request == nullptr || value_size == 0) return STATUS_UNSUCCESSFUL;
    // A size of 0 asks how much room is needed. STATUS_BUFFER_OVERFLOW does not pass NT_SUCCESS,
    // so callers stop before they touch the value.
    if (request->ValueSize == 0) {
        request->ValueSize = value_size;
        return STATUS_BUFFER_OVERFLOW;
    }
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The value size must match exactly: 8 bytes for a 4 byte value is neither too small nor
    // accepted and stays STATUS_UNSUCCESSFUL, as does a null value pointer.
    if (request->ValueSize < value_size || request->InstanceSize < instance_size)
        status = STATUS_BUFFER_TOO_SMALL;
    else if (request->ValueSize == value_size && request->Value != nullptr)
        status = STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) request->ValueSize = 0;
    return status;
}

// Gives the largest answer that fits: the 40 byte description, or else just the 4 byte access
// mask. With 8 bytes, the mask is written and ValueSize becomes 4. A type of 0xFFFF leaves out the
// description.
NTSTATUS FillBasicSupport(PCPROPERTY_REQUEST* request, ULONG access, ULONG type) {
    const ULONG size = request->ValueSize;
    if (size >= sizeof(KSPROPERTY_DESCRIPTION) && type != 0xFFFF) {
        auto* d = static_cast<KSPROPERTY_DESCRIPTION*>(request->Value);
        d->AccessFlags = access;
        d->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
        d->PropTypeSet = {KSPROPTYPESETID_General, type, 0};
        d->MembersListCount = 0;
        d->Reserved = 0;
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_SUCCESS;
    }
    if (size >= sizeof(ULONG)) {
        *static_cast<ULONG*>(request->Value) = access;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (size == 0) {
        request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        return STATUS_BUFFER_OVERFLOW;
    }
    // Reached with 1 to 3 bytes, too few even for the mask.
    request->ValueSize = 0;
    return STATUS_BUFFER_TOO_SMALL;
}

// Like FillBasicSupport, but the full answer also carries the volume range: 40 + 16 + 16 = 72
// bytes.
NTSTATUS FillVolumeBasicSupport(PCPROPERTY_REQUEST* request) {
    constexpr ULONG kFull = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER) +
                            sizeof(KSPROPERTY_STEPPING_LONG);
    const ULONG size = request->ValueSize;
    if (size == 0) {
        request->ValueSize = kFull;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (size < sizeof(ULONG)) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (size < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<ULONG*>(request->Value) = kAccessGetSetBasic;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* bytes = static_cast<uint8_t*>(request->Value);
    auto* d = reinterpret_cast<KSPROPERTY_DESCRIPTION*>(bytes);
    d->AccessFlags = kAccessGetSetBasic;
    // States the full 72 bytes even if only the description fits, so the caller learns how much to
    // ask for.
    d->DescriptionSize = kFull;
    d->PropTypeSet = {KSPROPTYPESETID_General, VT_I4, 0};
    d->MembersListCount = 1;
    d->Reserved = 0;
    if (size >= kFull) {
        // The header sits right behind the description, at offset 40, and the range behind the
        // header, at 56.
        auto* members = reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(d + 1);
        *members = {KSPROPERTY_MEMBER_STEPPEDRANGES, sizeof(KSPROPERTY_STEPPING_LONG), 1, 0};
        // In 1/65536 dB: steps of 2 dB between -14 and +14 dB.
        auto* range = reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(members + 1);
        *range = {0x20000, 0, -0xE0000, 0xE0000};
        request->ValueSize = kFull;
    }
    return STATUS_SUCCESS;
}

// Basic support is answered first because it has size rules of its own and needs no channel.
NTSTATUS HandleVolumeProperty(PCPROPERTY_REQUEST* request) {
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) return FillVolumeBasicSupport(request);
    if (!(request->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)))
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = CheckPropertySizes(request, sizeof(LONG), sizeof(ULONG));
    if (!NT_SUCCESS(status)) return status;
    // The instance data holds the channel number; its size was checked just above.
    const ULONG channel = *static_cast<ULONG*>(request->Instance);
    auto* value = static_cast<LONG*>(request->Value);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        *value = AdapterOf(request)->ReadVolume(request->Node, channel);
        request->ValueSize = sizeof(LONG);
    } else {
        // The value is passed on as it came, without a check against the reported range.
        AdapterOf(request)->WriteVolume(request->Node, channel, *value);
    }
    return STATUS_SUCCESS;
}

// Mute is kept per node, so the channel goes unused although the instance must still have room for
// one. Any size failure becomes STATUS_INVALID_PARAMETER here, while volume passes the precise
// status on.
NTSTATUS HandleMuteProperty(PCPROPERTY_REQUEST* request) {
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return FillBasicSupport(request, kAccessGetSetBasic, VT_BOOL);
    if (!(request->Verb & (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET))) return STATUS_SUCCESS;
    if (!NT_SUCCESS(CheckPropertySizes(request, sizeof(ULONG), sizeof(ULONG))))
        return STATUS_INVALID_PARAMETER;
    auto* value = static_cast<ULONG*>(request->Value);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        *value = AdapterOf(request)->ReadMute(request->Node);
        request->ValueSize = sizeof(ULONG);
    } else {
        AdapterOf(request)->WriteMute(request->Node, *value);
    }
    return STATUS_SUCCESS;
}

// The size is checked before the verb, so even a basic support query needs at least 4 bytes. There
// is one selector for the whole adapter, hence no node number in the calls.
NTSTATUS HandleMuxProperty(PCPROPERTY_REQUEST* request) {
    if (request->ValueSize < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    auto* value = static_cast<ULONG*>(request->Value);
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        *value = AdapterOf(request)->ReadMux();
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        AdapterOf(request)->WriteMux(*value);
        return STATUS_SUCCESS;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return FillBasicSupport(request, kAccessGetSetBasic, VT_I4);
    return STATUS_INVALID_DEVICE_REQUEST;
}

}  // namespace

// The id alone decides, which is enough because the property items here all belong to the
// KSPROPSETID_Audio set.
NTSTATUS PropertyHandlerGeneric(PCPROPERTY_REQUEST* request) {
    if (request == nullptr || request->PropertyItem == nullptr) return STATUS_INVALID_PARAMETER;
    switch (request->PropertyItem->Id) {
        case KSPROPERTY_AUDIO_VOLUMELEVEL:
            return HandleVolumeProperty(request);
        case KSPROPERTY_AUDIO_MUX_SOURCE:
            return HandleMuxProperty(request);
        case KSPROPERTY_AUDIO_MUTE:
            return HandleMuteProperty(request);
        default:
            VadTrace("[PropertyHandlerGeneric: Invalid Device Request]");
            return STATUS_INVALID_PARAMETER;
    }
}

NTSTATUS CMiniportTopology::QueryInterface(REFIID iid, PVOID* object) {
    const bool ours = PcIsOneOf(iid, {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportTopology});
    return PcAnswerQuery(ours ? static_cast<IMiniportTopology*>(this) : nullptr, object);
}

// The adapter is null if Init never succeeded.
CMiniportTopology::~CMiniportTopology() {
    if (adapter_ != nullptr) adapter_->Release();
}

// The description is static data, so the caller has nothing to free.
NTSTATUS CMiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = description_;
    return STATUS_SUCCESS;
}

// The reference that QueryInterface returns is kept in adapter_ until the destructor.
NTSTATUS CMiniportTopology::Init(PUNKNOWN unknown_adapter, PRESOURCELIST, IPortTopology*) {
    NTSTATUS status =
        unknown_adapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter_));
    if (!NT_SUCCESS(status)) {
        // Makes sure the destructor does not release an adapter that was never obtained.
        adapter_ = nullptr;
        return status;
    }
    // The reset comes before source 1 is selected, so it cannot undo that choice.
    adapter_->ResetMixer();
    description_ = &kDescription;
    adapter_->WriteMux(1);
    return STATUS_SUCCESS;
}

// Running out of memory gives a null pointer and a status, not an exception. On success the caller
// owns the miniport and releases it.
NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown) {
    auto* miniport = new (std::nothrow) CMiniportTopology;
    *unknown = miniport;
    return miniport != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
