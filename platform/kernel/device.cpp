/*
 * Keeps the name tables of devices, links and driver services, and carries drivers, devices and
 * open files from creation to deletion. A driver is loaded, its entry creates devices, opens find
 * them by name and send requests to the top of their stack, and the unload waits until the last
 * open is gone. Two locks divide the state: the mutex in Table() covers the names, g_io_lock
 * covers counts, flags and device links. Where both are held, the mutex is taken first. Drivers'
 * own routines are called with neither held, since they may call back into these functions.
 */
#include "platform/kernel/device.h"

#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/spin_lock.h"
#include "platform/kernel/unicode_string.h"

using mirel::kernel::EqualNoCase;

namespace {

constexpr CSHORT kDeviceType = 3;
constexpr CSHORT kDriverType = 4;
constexpr CSHORT kFileType = 5;
constexpr ULONG kFileOpened = 0x80000000;  // FILE_OBJECT.Flags: IRP_MJ_CREATE succeeded
constexpr ULONG kWorkItemTag = PoolTag("IoWi");

// Guards opens, pending deletes and unloads, and the drivers' device lists.
KSPIN_LOCK g_io_lock = 0;

// The target may name a device or another link. It is kept as given and looked up only when
// Resolve follows it.
struct Link {
    std::u16string name;  // normalised: "\??\X"
    std::u16string target;
};

// ZwLoadDriver sets loaded once the driver's entry has succeeded, and RunUnload clears it. A
// driver started through LoadDriver directly leaves no mark here.
struct Service {
    std::u16string registry_path;
    PDRIVER_INITIALIZE entry;
    PDRIVER_OBJECT loaded;
};

// Name tables, used at PASSIVE_LEVEL only.
struct Names {
    std::mutex mutex;
    // Holds named devices only. The entries carry no reference, so IoDeleteDevice must take a
    // device out before it drops the creation reference.
    std::vector<PDEVICE_OBJECT> devices;
    std::vector<Link> links;
    std::vector<Service> services;
    std::vector<PDEVICE_OBJECT> shutdown;  // registered for shutdown, oldest first
};

Names& Table() {
    static Names* names = new Names;  // lives as long as the process
    return *names;
}

// Gives back the reference that IoCreateDevice took on the driver. A driver object therefore
// outlives its devices, even one that was deleted but is still referenced by an open or a work
// item.
void DeleteDeviceObject(PVOID body) {
    auto device = static_cast<PDEVICE_OBJECT>(body);
    ObDereferenceObject(device->DriverObject);
}
void DeleteDriverObject(PVOID) {}
void DeleteFileObject(PVOID body);

OBJECT_TYPE g_device_type = {"Device", DeleteDeviceObject, FALSE};
OBJECT_TYPE g_driver_type = {"Driver", DeleteDriverObject, FALSE};
OBJECT_TYPE g_file_type = {"File", DeleteFileObject, TRUE};
// The exported IoDeviceObjectType and its kin are pointers to a POBJECT_TYPE, so each type needs a
// pointer variable whose address can be handed out.
POBJECT_TYPE g_device_type_pointer = &g_device_type;
POBJECT_TYPE g_driver_type_pointer = &g_driver_type;
POBJECT_TYPE g_file_type_pointer = &g_file_type;

std::u16string Text(PCUNICODE_STRING s) {
    return mirel::kernel::ToU16(s);
}

// "\DosDevices\X", "\??\X" and "\GLOBAL??\X" all become "\??\X".
std::u16string NormalizeLink(const std::u16string& name) {
    for (const std::u16string prefix : {u"\\DosDevices\\", u"\\GLOBAL??\\", u"\\??\\"}) {
        if (name.size() >= prefix.size() && EqualNoCase(name.substr(0, prefix.size()), prefix))
            return u"\\??\\" + name.substr(prefix.size());
    }
    // A name with none of the prefixes, such as "\Device\Y", comes back unchanged.
    return name;
}

// An exact comparison is enough because NormalizeLink has already brought the prefixes to one
// spelling. A name that has not passed through it may be missed.
bool IsLinkName(const std::u16string& normalized) {
    return normalized.size() >= 4 && normalized.compare(0, 4, u"\\??\\") == 0;
}

// Under Table().mutex.
PDEVICE_OBJECT FindByName(const std::u16string& name) {
    // At most one entry matches, since IoCreateDevice refuses a name in use. No reference is
    // taken: a caller that keeps the device past the mutex must reference it first.
    for (PDEVICE_OBJECT d : Table().devices)
        if (EqualNoCase(d->NameBuffer, name)) return d;
    return nullptr;
}

// Under Table().mutex: the device that name (a device or a link) stands for.
PDEVICE_OBJECT Resolve(std::u16string name) {
    for (int hops = 0; hops < 8; ++hops) {
        name = NormalizeLink(name);
        if (!IsLinkName(name)) return FindByName(name);
        const Link* found = nullptr;
        for (const Link& l : Table().links)
            if (EqualNoCase(l.name, name)) found = &l;
        if (found == nullptr) return nullptr;
        name = found->target;
    }
    return nullptr;
}

// The handler LoadDriver puts in each dispatch slot before the driver's entry runs, so a major
// function the driver leaves alone fails cleanly.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp) {
    return mirel::kernel::CompleteIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Sends a request without data to device and waits for it (PASSIVE_LEVEL).
NTSTATUS SendSimple(PDEVICE_OBJECT device, UCHAR major, PFILE_OBJECT file) {
    // The event and the status block live on this stack frame while the request points at them.
    // The wait below therefore has no timeout: returning early would leave the request with
    // dangling pointers.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb = {};
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->Threaded = TRUE;
    irp->UserEvent = &event;
    irp->UserIosb = &iosb;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // The parameters go in the next stack location because IoCallDriver makes that one current for
    // the driver it calls.
    next->MajorFunction = major;
    next->FileObject = file;
    NTSTATUS status = IoCallDriver(device, irp);
    // STATUS_PENDING only says that the request is still under way; the final status is in iosb
    // once the event is set. Any other return value is already the result.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

void DeleteFileObject(PVOID body) {
    auto file = static_cast<PFILE_OBJECT>(body);
    PDEVICE_OBJECT device = file->DeviceObject;
    // The flag is set only after a successful create. When a driver refuses the create, the file
    // object is deleted through here too, and must not send a cleanup or close for an open that
    // never happened.
    if (file->Flags & kFileOpened) {
        PDEVICE_OBJECT top = IoGetAttachedDevice(device);
        SendSimple(top, IRP_MJ_CLEANUP, file);
        SendSimple(top, IRP_MJ_CLOSE, file);
    }
    // The open is given up only after the close has finished, because dropping the last one can
    // start a pending unload. The device reference goes last, since DereferenceDeviceOpen still
    // reads the device and its driver.
    mirel::kernel::DereferenceDeviceOpen(device);
    ObDereferenceObject(device);
}

// Runs a driver's unload at PASSIVE_LEVEL and lets the driver object go.
void RunUnload(PDRIVER_OBJECT driver) {
    // A Plug and Play driver's devices are removed before its unload runs.
    mirel::kernel::PnpRemoveStacksOf(driver);
    // UnloadDriver has refused drivers without an unload routine, so the pointer is set here.
    // Devices that the routine leaves behind are deleted by the loop that follows.
    driver->DriverUnload(driver);
    while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
    {
        // The service must forget the driver before the reference below is dropped; otherwise
        // ZwUnloadDriver could find a pointer to a freed object. From here the service can be
        // loaded again.
        Names& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (Service& s : t.services)
            if (s.loaded == driver) s.loaded = nullptr;
    }
    // Read before the dereference, which may free the driver object. The event is set last, so
    // whoever waits on it finds the unload finished.
    PKEVENT unloaded = driver->UnloadedEvent;
    ObDereferenceObject(driver);  // the reference of the loaded driver
    if (unloaded != nullptr) KeSetEvent(unloaded, 0, FALSE);
}

void DeferredUnload(PVOID parameter) {
    RunUnload(static_cast<PDRIVER_OBJECT>(parameter));
}

}  // namespace

POBJECT_TYPE* IoDeviceObjectType = &g_device_type_pointer;
POBJECT_TYPE* IoDriverObjectType = &g_driver_type_pointer;
POBJECT_TYPE* IoFileObjectType = &g_file_type_pointer;

// Makes one allocation for the device object and the driver's extension behind it, and links it
// into the driver's list. The new object starts with its creation reference, which IoDeleteDevice
// drops.
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driver, ULONG device_extension_size,
                        PUNICODE_STRING device_name, ULONG device_type,
                        ULONG device_characteristics, BOOLEAN exclusive,
                        PDEVICE_OBJECT* device_object) {
    *device_object = nullptr;
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice"))
        return STATUS_UNSUCCESSFUL;
    std::u16string name = Text(device_name);
    // The terminating zero is written at index name.size(), so the longest accepted name is one
    // character shorter than kKernelNameChars.
    if (name.size() >= kKernelNameChars) return STATUS_OBJECT_NAME_INVALID;
    Names& t = Table();
    // Held from the collision check to the insertion at the end, so two callers cannot both find
    // the same name free.
    std::lock_guard<std::mutex> lock(t.mutex);
    // An empty name makes an unnamed device, which never collides and is not entered in the table.
    if (!name.empty() && FindByName(name) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    // Rounds the structure's size up to a multiple of 16 so that the extension starts on such an
    // offset. A size of 328 would give 343 / 16 * 16 = 336.
    constexpr size_t kExtensionOffset = (sizeof(DEVICE_OBJECT) + 15) / 16 * 16;
    auto device = static_cast<PDEVICE_OBJECT>(
        mirel::kernel::ObCreateObject(&g_device_type, kExtensionOffset + device_extension_size));
    if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    device->Type = kDeviceType;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + device_extension_size);
    device->DriverObject = driver;
    ObReferenceObject(driver);
    device->DeviceExtension = reinterpret_cast<char*>(device) + kExtensionOffset;
    device->DeviceType = device_type;
    device->Characteristics = device_characteristics;
    // A device on its own needs one stack location. IoAttachDeviceToDeviceStack raises the number
    // when the device is put on top of another.
    device->StackSize = 1;
    // While DO_DEVICE_INITIALIZING is set, IoGetDeviceObjectPointer refuses the device. LoadDriver
    // clears it for devices made during the driver's entry; whoever creates one later has to clear
    // it.
    device->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    device->Exclusive = exclusive;
    name.copy(device->NameBuffer, name.size());
    device->NameBuffer[name.size()] = 0;
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    // New devices go to the head of the list, so a walk along NextDevice meets the newest first.
    device->NextDevice = driver->DeviceObject;
    driver->DeviceObject = device;
    KeReleaseSpinLock(&g_io_lock, old);
    if (!name.empty()) t.devices.push_back(device);
    *device_object = device;
    return STATUS_SUCCESS;
}

// Takes the device out of reach and drops its creation reference. The memory stays until opens,
// attached devices and queued work items have given up theirs.
void IoDeleteDevice(PDEVICE_OBJECT device) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice")) return;
    {
        Names& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        // The name goes first, so no new open can find the device while the rest of the deletion
        // proceeds.
        std::erase(t.devices, device);
        std::erase(t.shutdown, device);
    }
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    // Stops those who already hold a pointer: ReferenceDeviceOpen and IoAttachDeviceToDeviceStack
    // check this flag under the same lock.
    device->DeletePending = TRUE;
    PDRIVER_OBJECT driver = device->DriverObject;
    // Walks the addresses of the links rather than the devices, so removing the first entry, where
    // the driver's own pointer changes, needs no separate case.
    for (PDEVICE_OBJECT* p = &driver->DeviceObject; *p != nullptr; p = &(*p)->NextDevice) {
        if (*p == device) {
            *p = device->NextDevice;
            break;
        }
    }
    device->NextDevice = nullptr;
    KeReleaseSpinLock(&g_io_lock, old);
    ObDereferenceObject(device);  // the creation reference
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING link_name, PUNICODE_STRING device_name) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink"))
        return STATUS_UNSUCCESSFUL;
    std::u16string name = NormalizeLink(Text(link_name));
    if (!IsLinkName(name)) return STATUS_OBJECT_NAME_INVALID;
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (const Link& l : t.links)
        if (EqualNoCase(l.name, name)) return STATUS_OBJECT_NAME_COLLISION;
    // The target is not checked, so a link may be made before its device exists. An open through
    // it fails until the device is there.
    t.links.push_back({name, Text(device_name)});
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING link_name) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink"))
        return STATUS_UNSUCCESSFUL;
    std::u16string name = NormalizeLink(Text(link_name));
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    size_t removed =
        std::erase_if(t.links, [&](const Link& l) { return EqualNoCase(l.name, name); });
    return removed ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Opens a device by name and returns the top of its stack. The caller's hold is the file object:
// dereferencing it for the last time sends the cleanup and close and releases the device. No
// separate reference is taken on the returned device.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING object_name, ACCESS_MASK,
                                  PFILE_OBJECT* file_object, PDEVICE_OBJECT* device_object) {
    *file_object = nullptr;
    *device_object = nullptr;
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceObjectPointer"))
        return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT device;
    {
        Names& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        device = Resolve(Text(object_name));
        if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
        // Its creator has not finished making it.
        if (device->Flags & DO_DEVICE_INITIALIZING) return STATUS_NO_SUCH_DEVICE;
        // Must happen before the mutex is released. IoDeleteDevice needs that mutex to remove the
        // name before it drops the creation reference, so a device found here cannot be freed in
        // between.
        ObReferenceObject(device);
    }
    // A deletion or an unload may have begun since the lookup. This call checks for both and
    // counts the open in one step.
    if (!NT_SUCCESS(mirel::kernel::ReferenceDeviceOpen(device))) {
        ObDereferenceObject(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The count already includes this open, so 1 means that the caller is alone and 2 or more that
    // somebody else has the exclusive device open.
    if (device->Exclusive && device->ReferenceCount > 1) {
        mirel::kernel::DereferenceDeviceOpen(device);
        ObDereferenceObject(device);
        return STATUS_ACCESS_DENIED;
    }
    auto file =
        static_cast<PFILE_OBJECT>(mirel::kernel::ObCreateObject(&g_file_type, sizeof(FILE_OBJECT)));
    if (file == nullptr) {
        mirel::kernel::DereferenceDeviceOpen(device);
        ObDereferenceObject(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // From here the file object owns the device references.
    file->Type = kFileType;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    PDEVICE_OBJECT top = IoGetAttachedDevice(device);
    NTSTATUS status = SendSimple(top, IRP_MJ_CREATE, file);
    if (!NT_SUCCESS(status)) {
        // kFileOpened is still clear, so DeleteFileObject sends nothing and only returns the open
        // and the device reference.
        ObDereferenceObject(file);
        return status;
    }
    file->Flags |= kFileOpened;
    *file_object = file;
    *device_object = top;
    return STATUS_SUCCESS;
}

// Puts source on top of the stack that target belongs to and returns the device directly below it.
// That is target itself only when nothing was attached to it before.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT source, PDEVICE_OBJECT target) {
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    PDEVICE_OBJECT top = target;
    while (top->AttachedDevice != nullptr) top = top->AttachedDevice;
    // A top device on its way out takes no new device above it. The caller sees null, and source
    // is unchanged.
    if (top->DeletePending) {
        KeReleaseSpinLock(&g_io_lock, old);
        return nullptr;
    }
    top->AttachedDevice = source;
    source->AttachedTo = top;
    // A request passing down needs a stack location for each device: 1 for the bottom one, 2 for
    // the first attached to it, 3 for the next.
    source->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    source->AlignmentRequirement = top->AlignmentRequirement;
    // The attached device holds the one below until it detaches: a bus driver
    // deletes its device while the remove request passes down the stack, and
    // the driver above detaches from it after that request returns.
    ObReferenceObject(top);
    KeReleaseSpinLock(&g_io_lock, old);
    return top;
}

// Takes the lower device, the one IoAttachDeviceToDeviceStack returned, and not the device being
// removed from above it.
void IoDetachDevice(PDEVICE_OBJECT target) {
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    // Remembered under the lock, because only a real attachment has a reference to return.
    // Detaching a second time does nothing.
    const bool attached = target->AttachedDevice != nullptr;
    if (attached) target->AttachedDevice->AttachedTo = nullptr;
    target->AttachedDevice = nullptr;
    KeReleaseSpinLock(&g_io_lock, old);
    if (attached) ObDereferenceObject(target);  // the reference taken at attachment
}

namespace {

// The end of device's stack that following next reaches (AttachedDevice:
// the top, AttachedTo: the bottom), referenced when reference is set.
PDEVICE_OBJECT StackEnd(PDEVICE_OBJECT device, PDEVICE_OBJECT DEVICE_OBJECT::*next,
                        bool reference) {
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    while (device->*next != nullptr) device = device->*next;
    // Taken before the lock is released; afterwards a detach could drop the reference that kept
    // this device alive.
    if (reference) ObReferenceObject(device);
    KeReleaseSpinLock(&g_io_lock, old);
    return device;
}

}  // namespace

// Adds no reference, so the result is usable only while something else keeps the stack in place.
// Otherwise use IoGetAttachedDeviceReference and dereference the result.
PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT device) {
    return StackEnd(device, &DEVICE_OBJECT::AttachedDevice, false);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT device) {
    return StackEnd(device, &DEVICE_OBJECT::AttachedDevice, true);
}

PDEVICE_OBJECT IoGetDeviceAttachmentBaseRef(PDEVICE_OBJECT device) {
    return StackEnd(device, &DEVICE_OBJECT::AttachedTo, true);
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT file) {
    return IoGetAttachedDevice(file->DeviceObject);
}

NTSTATUS IoRegisterShutdownNotification(PDEVICE_OBJECT device) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoRegisterShutdownNotification"))
        return STATUS_UNSUCCESSFUL;
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // No reference is taken; IoDeleteDevice removes the entry instead. A device registered twice
    // is listed twice, and one call to unregister removes both entries.
    t.shutdown.push_back(device);
    return STATUS_SUCCESS;
}

void IoUnregisterShutdownNotification(PDEVICE_OBJECT device) {
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::erase(t.shutdown, device);
}

struct IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT Device;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
};

namespace {
void RunWorkItem(PVOID parameter) {
    auto item = static_cast<PIO_WORKITEM>(parameter);
    // Copied out first, because the routine may free the item and the dereference after it still
    // needs the device.
    PDEVICE_OBJECT device = item->Device;
    item->Routine(device, item->Context);  // may free the item
    ObDereferenceObject(device);
}
}  // namespace

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
    auto item = static_cast<PIO_WORKITEM>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), kWorkItemTag));
    if (item == nullptr) return nullptr;
    RtlZeroMemory(item, sizeof(*item));
    item->Device = device;
    return item;
}

void IoFreeWorkItem(PIO_WORKITEM item) {
    ExFreePoolWithTag(item, kWorkItemTag);
}

// The item must not be queued again before its routine has started, since its routine, context and
// queue entry would be overwritten.
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue_type,
                     PVOID context) {
    // Taken for each queueing and returned by RunWorkItem, so the device outlasts the routine. An
    // item that was never queued holds no reference, and IoFreeWorkItem has none to return.
    ObReferenceObject(item->Device);
    item->Routine = routine;
    item->Context = context;
    ExInitializeWorkItem(&item->Item, RunWorkItem, item);
    // Comes last, as a worker thread may run the item before this call returns.
    ExQueueWorkItem(&item->Item, queue_type);
}

// Looks up the service, loads its driver and then records it. The mutex is released in between
// because the driver's entry calls IoCreateDevice, which locks the same mutex.
NTSTATUS ZwLoadDriver(PUNICODE_STRING driver_service_name) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwLoadDriver")) return STATUS_UNSUCCESSFUL;
    std::u16string path = Text(driver_service_name);
    PDRIVER_INITIALIZE entry = nullptr;
    {
        Names& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const Service& s : t.services) {
            if (EqualNoCase(s.registry_path, path)) {
                if (s.loaded != nullptr) return STATUS_IMAGE_ALREADY_LOADED;
                entry = s.entry;
            }
        }
    }
    if (entry == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    // A path ending in "\Services\Foo" gives "\Driver\Foo". Without a backslash find_last_of
    // returns npos, adding 1 wraps to 0, and the whole path is used.
    std::u16string name = u"\\Driver\\" + path.substr(path.find_last_of(u'\\') + 1);
    PDRIVER_OBJECT driver;
    NTSTATUS status = mirel::kernel::LoadDriver(name.c_str(), entry, driver_service_name, &driver);
    if (!NT_SUCCESS(status)) return status;
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (Service& s : t.services)
        if (EqualNoCase(s.registry_path, path)) s.loaded = driver;
    return STATUS_SUCCESS;
}

NTSTATUS ZwUnloadDriver(PUNICODE_STRING driver_service_name) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwUnloadDriver"))
        return STATUS_UNSUCCESSFUL;
    std::u16string path = Text(driver_service_name);
    PDRIVER_OBJECT driver = nullptr;
    {
        Names& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        for (const Service& s : t.services)
            if (EqualNoCase(s.registry_path, path) && s.loaded != nullptr) driver = s.loaded;
    }
    if (driver == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    NTSTATUS status = mirel::kernel::UnloadDriver(driver);
    // Pending means that the unload was accepted but opens remain, or that one was already
    // requested. The caller has nothing more to do, so it is reported as success.
    return status == STATUS_PENDING ? STATUS_SUCCESS : status;
}

namespace mirel::kernel {

// Tells an unknown service from one that is merely not loaded: both return false, but registered
// differs. The pointer may be null when the caller does not care.
bool DriverServiceLoaded(PCWSTR registry_path, bool* registered) {
    const std::u16string path(registry_path);
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    bool found = false;
    bool loaded = false;
    for (const Service& s : t.services) {
        if (EqualNoCase(s.registry_path, path)) {
            found = true;
            loaded = loaded || s.loaded != nullptr;
        }
    }
    if (registered != nullptr) *registered = found;
    return loaded;
}

// Builds the driver object, runs the driver's entry and opens its devices to callers. On success
// the creation reference stands for the loaded driver until RunUnload drops it.
NTSTATUS LoadDriver(PCWSTR name, PDRIVER_INITIALIZE entry, PCUNICODE_STRING registry_path,
                    PDRIVER_OBJECT* driver_object) {
    *driver_object = nullptr;
    if (!CheckIrqlAtMost(PASSIVE_LEVEL, "LoadDriver")) return STATUS_UNSUCCESSFUL;
    size_t name_chars = WideLength(name);
    if (name_chars >= kKernelNameChars) return STATUS_OBJECT_NAME_INVALID;
    auto driver =
        static_cast<PDRIVER_OBJECT>(ObCreateObject(&g_driver_type, sizeof(DRIVER_OBJECT)));
    if (driver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    driver->Type = kDriverType;
    driver->Size = sizeof(DRIVER_OBJECT);
    // Copies no terminator, and RtlInitUnicodeString measures up to the first zero, so this relies
    // on ObCreateObject returning zeroed memory.
    std::copy(name, name + name_chars, driver->NameBuffer);
    RtlInitUnicodeString(&driver->DriverName, driver->NameBuffer);
    std::u16string path = ToU16(registry_path);
    // A registry path too long for the buffer is cut, keeping one character for the terminator. A
    // driver name that is too long is refused instead.
    size_t path_chars = std::min(path.size(), std::size(driver->RegistryPathBuffer) - 1);
    path.copy(driver->RegistryPathBuffer, path_chars);
    RtlInitUnicodeString(&driver->RegistryPath, driver->RegistryPathBuffer);
    driver->DriverExtension = &driver->Extension;
    driver->Extension.DriverObject = driver;
    for (PDRIVER_DISPATCH& d : driver->MajorFunction) d = InvalidDeviceRequest;
    NTSTATUS status = entry(driver, &driver->RegistryPath);
    if (!NT_SUCCESS(status)) {
        while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
        // A failed entry gets no call to its unload routine. Its devices are deleted and the
        // creation reference is dropped, so the caller receives no driver object.
        ObDereferenceObject(driver);
        return status;
    }
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    // Only now can the devices be opened by name; while the entry ran, the driver might not have
    // been ready for requests.
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice)
        d->Flags &= ~DO_DEVICE_INITIALIZING;
    KeReleaseSpinLock(&g_io_lock, old);
    *driver_object = driver;
    return STATUS_SUCCESS;
}

// Unloads at once when nothing is open, and otherwise leaves the work to the last
// DereferenceDeviceOpen. STATUS_PENDING covers that second case and a repeated request.
NTSTATUS UnloadDriver(PDRIVER_OBJECT driver, PKEVENT unloaded) {
    if (!CheckIrqlAtMost(PASSIVE_LEVEL, "UnloadDriver")) return STATUS_UNSUCCESSFUL;
    if (driver->DriverUnload == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    if (driver->UnloadPending) {
        KeReleaseSpinLock(&g_io_lock, old);
        return STATUS_PENDING;
    }
    // From here ReferenceDeviceOpen refuses new opens, so OpenCount can only fall.
    driver->UnloadPending = TRUE;
    driver->UnloadedEvent = unloaded;
    bool busy = driver->OpenCount > 0;
    // Claims the unload under the lock. DereferenceDeviceOpen tests the same flag, so RunUnload is
    // started once, either here or there.
    if (!busy) driver->UnloadQueued = TRUE;
    KeReleaseSpinLock(&g_io_lock, old);
    if (busy) return STATUS_PENDING;
    RunUnload(driver);
    return STATUS_SUCCESS;
}

void RegisterDriverService(PCWSTR registry_path, PDRIVER_INITIALIZE entry) {
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::u16string path(registry_path);
    // Replaces an earlier record for the same path, so each path has at most one.
    std::erase_if(t.services, [&](const Service& s) { return EqualNoCase(s.registry_path, path); });
    t.services.push_back({path, entry, nullptr});
}

void UnregisterDriverService(PCWSTR registry_path) {
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::u16string path(registry_path);
    std::erase_if(t.services, [&](const Service& s) { return EqualNoCase(s.registry_path, path); });
}

// Counts an open on the device, for the exclusive check, and on its driver, for the unload.
// Testing and counting under one lock means that UnloadDriver either sees this open or has already
// made it fail.
NTSTATUS ReferenceDeviceOpen(PDEVICE_OBJECT device) {
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    PDRIVER_OBJECT driver = device->DriverObject;
    if (device->DeletePending || driver->UnloadPending) {
        KeReleaseSpinLock(&g_io_lock, old);
        return STATUS_NO_SUCH_DEVICE;
    }
    ++device->ReferenceCount;
    ++driver->OpenCount;
    KeReleaseSpinLock(&g_io_lock, old);
    return STATUS_SUCCESS;
}

void DereferenceDeviceOpen(PDEVICE_OBJECT device) {
    KIRQL old;
    KeAcquireSpinLock(&g_io_lock, &old);
    PDRIVER_OBJECT driver = device->DriverObject;
    --device->ReferenceCount;
    // With two opens and an unload pending, the first close leaves 1 and does nothing; the second
    // reaches 0 and queues the unload. The decrement stands first so that it happens in each case.
    bool unload = --driver->OpenCount == 0 && driver->UnloadPending && !driver->UnloadQueued;
    if (unload) driver->UnloadQueued = TRUE;
    KeReleaseSpinLock(&g_io_lock, old);
    if (unload) {
        // Handed to a worker thread because the last close may come from inside the driver's own
        // code, which must return before its unload runs.
        ExInitializeWorkItem(&driver->UnloadItem, DeferredUnload, driver);
        ExQueueWorkItem(&driver->UnloadItem, DelayedWorkQueue);
    }
}

void NotifyShutdown() {
    if (!CheckIrqlAtMost(PASSIVE_LEVEL, "NotifyShutdown")) return;
    std::vector<PDEVICE_OBJECT> devices;
    {
        Names& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        // Copied in reverse, so the device registered last is told first. The references keep the
        // devices alive once the mutex is released, which it must be: a driver may unregister
        // itself while handling the request.
        devices.assign(t.shutdown.rbegin(), t.shutdown.rend());
        for (PDEVICE_OBJECT d : devices) ObReferenceObject(d);
    }
    for (PDEVICE_OBJECT d : devices) {
        // Sent to the registered device itself and not to the top of its stack. A failure does not
        // keep the others from being told.
        SendSimple(d, IRP_MJ_SHUTDOWN, nullptr);
        ObDereferenceObject(d);
    }
}

// Finds device names only and does not follow links. The result carries no reference, so it is
// good only while the device is known to exist.
PDEVICE_OBJECT FindDevice(PCWSTR name) {
    Names& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return FindByName(name);
}

}  // namespace mirel::kernel
