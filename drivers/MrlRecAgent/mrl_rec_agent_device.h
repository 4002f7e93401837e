// The recorder agent driver MrlRecAgent: its one device
// "\Device\mrlrecagentDevice0" (link "\DosDevices\mrlrecagentDevice0"), the
// bus over the device's client FIFOs, the kernel interface request
// (IOCTL_RECAGENT_GET_INTERFACE) and the user commands
// (IOCTL_DEVICE_REQUEST, IoctlRequestHeader + data, same buffer in and out).
//
// A legacy driver: the host loads it at start as an automatic-start service
// (MrlRecAgentRegisterService, then ZwLoadDriver) or directly with
// mirel::kernel::LoadDriver and MrlRecAgentDriverEntry.
//
// Requests: create, close, cleanup (which closes the clients that the handle
// opened), shutdown: success; read, write: success, nothing moved; device
// control IOCTL_DEVICE_REQUEST: the user commands, other codes success; the
// internal request IOCTL_RECAGENT_GET_INTERFACE: the interface's address in
// the first pointer-sized bytes of the output (STATUS_BUFFER_TOO_SMALL
// without room), other internal codes success; anything else
// STATUS_NOT_IMPLEMENTED.
#pragma once

#include <atomic>

#include "drivers/MrlRecAgent/rec_agent_bus.h"
#include "drivers/MrlRecAgent/rec_agent_kernel_interface.h"
#include "platform/kernel/device.h"
#include "platform/kernel/kit_fifo.h"

inline constexpr WCHAR kMrlRecAgentDeviceName[] = u"\\Device\\mrlrecagentDevice0";
inline constexpr WCHAR kMrlRecAgentLinkName[] = u"\\DosDevices\\mrlrecagentDevice0";
inline constexpr WCHAR kMrlRecAgentServicePath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\MrlRecAgent";

class MrlRecAgentDevice final : public RecAgentBus {
  public:
    static constexpr ULONG kPoolSize = 3 * mirel::protocol::kRecAgentFifoSize;

    MrlRecAgentDevice(PDRIVER_OBJECT driver, RecAgentDriverLock* driver_lock);
    ~MrlRecAgentDevice() override;

    NTSTATUS ConstructionStatus() const { return status_; }
    RecAgentKernelInterface* Interface() { return &interface_; }
    PDEVICE_OBJECT DeviceObject() const { return device_; }

    // ---- RecAgentBus ----
    ULONG Read(int client, void* destination, ULONG length) override;
    ULONG Write(int client, const void* source, ULONG length) override;
    ULONG Used(int client) override;
    ULONG Free(int client) override;
    void Reset(int client) override;
    void Lock() override;
    void Unlock() override;
    bool IsOpen(int client) override;
    int Allocate(void* buffer, bool owns) override;
    void* Release(int client) override;
    ULONG TimeMs(ULONG* high) override;
    KIRQL GetIrql() override;

  private:
    static ULONG ClockMs();

    PDEVICE_OBJECT device_ = nullptr;
    NTSTATUS status_ = STATUS_SUCCESS;
    RecAgentKernelInterface interface_;
    UCHAR* pool_ = nullptr;
    KFifo<UCHAR> fifos_[kClients];
    UCHAR* buffers_[kClients] = {};
    std::atomic<ULONG> lock_flag_{0};
    KIRQL lock_irql_ = PASSIVE_LEVEL;
    ULONG start_ms_ = 0;
};

NTSTATUS MrlRecAgentDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);
// Registers the driver's service so that ZwLoadDriver of kMrlRecAgentServicePath loads it.
void MrlRecAgentRegisterService();

namespace mirel::recagent {

// The loaded driver's device, or nullptr (for tests and the host).
MrlRecAgentDevice* LoadedDevice();

}  // namespace mirel::recagent
