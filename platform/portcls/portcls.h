// Port-class audio, as the virtual audio driver needs it: reference-counted
// interfaces, the wave-cyclic and topology ports and their miniports, the DMA
// channel a stream acts as, service groups, filter descriptors, property
// requests, and the adapter driver's start-up calls (Pc*). See README.md for
// the order in which the port calls a miniport and its streams.
#pragma once

#include <atomic>
#include <initializer_list>

#include "platform/kernel/device.h"
#include "platform/kernel/ntdef.h"
#include "platform/kernel/pnp.h"
#include "platform/portcls/ks.h"

// ---- Interface ids ----
extern const GUID IID_IUnknown;
extern const GUID IID_IPort;
extern const GUID IID_IPortWaveCyclic;
extern const GUID IID_IPortTopology;
extern const GUID IID_IMiniport;
extern const GUID IID_IMiniportWaveCyclic;
extern const GUID IID_IMiniportTopology;
extern const GUID IID_IMiniportWaveCyclicStream;
extern const GUID IID_IDmaChannel;
extern const GUID IID_IServiceSink;
extern const GUID IID_IServiceGroup;
extern const GUID IID_IAdapterPowerManagement;
extern const GUID CLSID_PortWaveCyclic;
extern const GUID CLSID_PortTopology;

class IUnknown {
  public:
    virtual NTSTATUS QueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};
using PUNKNOWN = IUnknown*;

// The reference count of a port-class object: starts at 1, deletes at 0.
class PcRefCount {
  protected:
    ULONG AddRefCount() { return ++refs_; }
    template <class T>
    static ULONG ReleaseCount(T* self) {
        ULONG n = --self->refs_;
        if (n == 0) delete self;
        return n;
    }
    std::atomic<ULONG> refs_{1};
};

// Implements the three IUnknown operations in a class deriving from
// PcRefCount (its QueryInterface is its own).
#define PC_IMPLEMENT_REFCOUNT(Class)      \
    ULONG AddRef() override {             \
        return AddRefCount();             \
    }                                     \
    ULONG Release() override {            \
        return ReleaseCount<Class>(this); \
    }

// True when iid is one of ids.
inline bool PcIsOneOf(REFIID iid, std::initializer_list<const GUID*> ids) {
    for (const GUID* id : ids)
        if (IsEqualGUID(iid, *id)) return true;
    return false;
}

// How every QueryInterface ends: the interface found, referenced, or null and
// STATUS_INVALID_PARAMETER. Each interface derives from IUnknown alone, so its
// IUnknown is at its own address.
inline NTSTATUS PcAnswerQuery(PUNKNOWN found, PVOID* object) {
    *object = found;
    if (found == nullptr) return STATUS_INVALID_PARAMETER;
    found->AddRef();
    return STATUS_SUCCESS;
}

// ---- Descriptors ----
struct PCPROPERTY_REQUEST;
using PCPFNPROPERTY_HANDLER = NTSTATUS (*)(PCPROPERTY_REQUEST* request);

struct PCPROPERTY_ITEM {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;  // the verbs served
    PCPFNPROPERTY_HANDLER Handler;
};
struct PCAUTOMATION_TABLE {
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
};
struct PCPIN_DESCRIPTOR {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    KSPIN_DATAFLOW DataFlow;
    KSPIN_COMMUNICATION Communication;
    const GUID* Category;
    const GUID* Name;  // nullptr: none
    const KSDATARANGE* DataRange;
};
struct PCNODE_DESCRIPTOR {
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
};
constexpr ULONG PCFILTER_NODE = 0xFFFFFFFF;
struct PCCONNECTION_DESCRIPTOR {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
};
struct PCFILTER_DESCRIPTOR {
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
};
using PPCFILTER_DESCRIPTOR = const PCFILTER_DESCRIPTOR*;

struct PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;  // the miniport
    PUNKNOWN MinorTarget;  // the stream, or nullptr
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

// ---- Service groups ----
class IServiceSink : public IUnknown {
  public:
    virtual void RequestService() = 0;

  protected:
    ~IServiceSink() = default;
};
class IServiceGroup : public IServiceSink {
  public:
    virtual NTSTATUS AddMember(IServiceSink* sink) = 0;
    virtual void RemoveMember(IServiceSink* sink) = 0;

  protected:
    ~IServiceGroup() = default;
};
using PSERVICEGROUP = IServiceGroup*;

// ---- DMA channel and streams ----
using PHYSICAL_ADDRESS = LARGE_INTEGER;
class IDmaChannel : public IUnknown {
  public:
    virtual NTSTATUS AllocateBuffer(ULONG size, PHYSICAL_ADDRESS* constraint) = 0;
    virtual void FreeBuffer() = 0;
    virtual ULONG TransferCount() = 0;
    virtual ULONG MaximumBufferSize() = 0;
    virtual ULONG AllocatedBufferSize() = 0;
    virtual ULONG BufferSize() = 0;
    virtual void SetBufferSize(ULONG size) = 0;
    virtual PVOID SystemAddress() = 0;
    virtual PHYSICAL_ADDRESS PhysicalAddress() = 0;
    virtual PVOID GetAdapterObject() = 0;
    virtual void CopyTo(PVOID destination, PVOID source, ULONG bytes) = 0;
    virtual void CopyFrom(PVOID destination, PVOID source, ULONG bytes) = 0;

  protected:
    ~IDmaChannel() = default;
};

class IMiniportWaveCyclicStream : public IUnknown {
  public:
    virtual NTSTATUS SetFormat(PKSDATAFORMAT format) = 0;
    virtual ULONG SetNotificationFreq(ULONG interval_ms, PULONG frame_size) = 0;
    virtual NTSTATUS SetState(KSSTATE state) = 0;
    virtual NTSTATUS GetPosition(PULONG position) = 0;
    virtual NTSTATUS NormalizePhysicalPosition(LONGLONG* position) = 0;
    virtual void Silence(PVOID buffer, ULONG bytes) = 0;

  protected:
    ~IMiniportWaveCyclicStream() = default;
};

// ---- Ports and miniports ----
using PRESOURCELIST = PVOID;
class IPort : public IUnknown {
  public:
    virtual NTSTATUS Init(PDEVICE_OBJECT device, PIRP irp, PUNKNOWN miniport,
                          PUNKNOWN unknown_adapter, PRESOURCELIST resources) = 0;
    // The layer's own: the device is removed; the port lets go of its
    // miniport (which may hold the port in turn).
    virtual void ReleaseMiniport() = 0;

  protected:
    ~IPort() = default;
};
using PPORT = IPort*;
class IPortWaveCyclic : public IPort {
  public:
    // The miniport's streams of service_group want service (one pass each).
    virtual void Notify(PSERVICEGROUP service_group) = 0;

  protected:
    ~IPortWaveCyclic() = default;
};
class IPortTopology : public IPort {
  protected:
    ~IPortTopology() = default;
};

class IMiniport : public IUnknown {
  public:
    virtual NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) = 0;
    virtual NTSTATUS DataRangeIntersection(ULONG pin, const KSDATARANGE* client_range,
                                           const KSDATARANGE* my_range, ULONG output_size,
                                           PVOID result, PULONG result_size) = 0;

  protected:
    ~IMiniport() = default;
};
class IMiniportWaveCyclic : public IMiniport {
  public:
    virtual NTSTATUS Init(PUNKNOWN unknown_adapter, PRESOURCELIST resources,
                          IPortWaveCyclic* port) = 0;
    virtual NTSTATUS NewStream(IMiniportWaveCyclicStream** stream, PUNKNOWN outer, POOL_TYPE pool,
                               ULONG pin, BOOLEAN capture, PKSDATAFORMAT format, IDmaChannel** dma,
                               PSERVICEGROUP* service_group) = 0;

  protected:
    ~IMiniportWaveCyclic() = default;
};
class IMiniportTopology : public IMiniport {
  public:
    virtual NTSTATUS Init(PUNKNOWN unknown_adapter, PRESOURCELIST resources,
                          IPortTopology* port) = 0;

  protected:
    ~IMiniportTopology() = default;
};

// ---- Power ----
// The port class turns the adapter device's power requests into these calls:
// a system state other than working is D3, working is D0.
class IAdapterPowerManagement : public IUnknown {
  public:
    virtual void PowerChangeState(DEVICE_POWER_STATE new_state) = 0;
    virtual NTSTATUS QueryPowerChangeState(DEVICE_POWER_STATE new_state) = 0;
    virtual NTSTATUS QueryDeviceCapabilities(PVOID capabilities) = 0;

  protected:
    ~IAdapterPowerManagement() = default;
};

// ---- Adapter driver calls ----
using PCPFNSTARTDEVICE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);

// Makes the driver a port-class adapter driver: Plug and Play requests reach
// the port class, AddDevice is add_device.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path,
                                   PDRIVER_ADD_DEVICE add_device);
// Creates the adapter's device on pdo; start_device runs on IRP_MN_START_DEVICE.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo,
                            PCPFNSTARTDEVICE start_device, ULONG max_objects,
                            ULONG device_extension_size);
NTSTATUS PcNewPort(PPORT* port, REFCLSID class_id);
NTSTATUS PcNewServiceGroup(PSERVICEGROUP* group, PUNKNOWN outer);
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT device, PCWSTR name, PUNKNOWN unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT device, PUNKNOWN from, ULONG from_pin,
                                      PUNKNOWN to, ULONG to_pin);
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN unknown, PVOID device);
