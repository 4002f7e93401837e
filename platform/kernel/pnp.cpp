/*
 * Builds a plug and play device tree and drives it by sending IRPs to the device stacks. Tree
 * changes run as jobs on one worker thread: Queue posts a job, and RunSync posts one and waits for
 * its result. Starting a node enumerates its bus, which removes vanished children and adds new
 * ones, and these are started in turn, so a whole subtree comes up from one start. Nodes, driver
 * registrations and device interfaces live in one Manager behind a non-recursive mutex, which is
 * released before any IRP is sent because drivers call back into functions that take it. Power
 * changes walk the same tree, parents first or children first depending on the direction.
 */
#include "platform/kernel/pnp.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/irql.h"
#include "platform/kernel/poll.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/system_thread.h"
#include "platform/kernel/unicode_string.h"
#include "platform/kernel/zw_registry.h"

namespace {

using mirel::kernel::EqualNoCase;

constexpr ULONG kTag = PoolTag("PnpM");

// Only Started nodes are enumerated on request, stopped, or sent system power requests. A Failed
// node stays in the tree, and PnpStartDevice accepts it, as it does any node that is not Started.
enum class NodeState { Added, Started, Stopped, Failed, Removed };

// One device in the tree, identified by its PDO. The parent and child pointers own nothing: the
// node belongs to Manager::nodes and dies when it is erased there. A root node has no parent, and
// it keeps empty IDs because only AddChild queries them.
struct DeviceNode {
    PDEVICE_OBJECT pdo = nullptr;
    DeviceNode* parent = nullptr;
    std::vector<DeviceNode*> children;
    NodeState state = NodeState::Added;
    std::u16string deviceId;
    std::u16string instanceId;
    // Kept in the order the bus reported them, which is also the order of preference when a driver
    // is matched.
    std::vector<std::u16string> hardwareIds;
    std::u16string description;
    std::u16string driverKey;  // "{class}\NNNN", empty without a driver
    GUID classGuid{};
    DEVICE_CAPABILITIES caps{};
};

// Ties a hardware ID to the driver that serves it. The class GUID becomes the first part of the
// driver key of each node matched through this entry.
struct Registration {
    std::u16string hardwareId;
    PDRIVER_OBJECT driver;
    GUID classGuid;
};

// A registered interface link. It outlives its device: removal disables it and sets pdo to null,
// and a later registration of the same link binds it to a device again.
struct DeviceInterface {
    std::u16string link;
    GUID guid;
    PDEVICE_OBJECT pdo;
    bool enabled;
};

// State shared by callers and the PnP thread. The condition variable serves two kinds of waiters,
// the worker waiting for a job and PnpWaitIdle waiting for quiet, so it is signalled with
// notify_all.
struct Manager {
    std::mutex mutex;  // guards everything below but the work itself
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    // True while a job taken off the queue is running. Without it an empty queue would look idle
    // although its last job was still at work.
    bool busy = false;
    std::thread::id thread;
    mirel::kernel::RunToken* token = nullptr;  // the PnP thread's
    bool threadStarted = false;
    std::vector<std::unique_ptr<DeviceNode>> nodes;
    std::vector<Registration> drivers;
    std::vector<DeviceInterface> interfaces;
    SYSTEM_POWER_STATE system = PowerSystemWorking;
};

Manager& M() {
    static Manager* m = new Manager;  // lives for the whole process, as its thread does
    return *m;
}

void ThreadMain() {
    Manager& m = M();
    std::unique_lock<std::mutex> lock(m.mutex);
    m.token = mirel::kernel::TrackCurrentThread();
    if (!m.work.empty()) mirel::kernel::CountWoken(m.token);  // queued before the thread ran
    while (true) {
        // The lock is held from this test into the wait, so no job can slip in between and
        // BlockingPoint is called only when the wait really is going to block.
        if (m.work.empty()) mirel::kernel::BlockingPoint();
        m.cv.wait(lock, [&] { return !m.work.empty(); });
        auto job = std::move(m.work.front());
        m.work.pop_front();
        m.busy = true;
        // The job runs unlocked: it sends IRPs, and the drivers that receive them may call
        // functions here that lock the same mutex.
        lock.unlock();
        job();
        lock.lock();
        m.busy = false;
        m.cv.notify_all();
    }
}

// Posts a job and returns without waiting. Jobs run one at a time in the order they were queued,
// and the first one starts the thread.
void Queue(std::function<void()> job) {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.threadStarted) {
        // The new thread blocks on the mutex held here, so by the time it gets going its ID is
        // recorded and the first job is in the queue.
        std::thread t(ThreadMain);
        m.thread = t.get_id();
        t.detach();
        m.threadStarted = true;
    }
    m.work.push_back(std::move(job));
    mirel::kernel::CountWoken(m.token);
    m.cv.notify_all();
}

// Tells whether the caller is already inside a job. Waiting for another job from there would never
// end, as the only thread that could run it is the one waiting.
bool OnPnpThread() {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.threadStarted && m.thread == std::this_thread::get_id();
}

// Runs job on the PnP thread and waits for it.
NTSTATUS RunSync(std::function<NTSTATUS()> job) {
    // On the PnP thread the job runs inline, ahead of anything queued. This lets a driver call
    // these functions from within a request it is handling.
    if (OnPnpThread()) return job();
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    // Capturing locals by reference works because this function does not return before the job has
    // set done.
    Queue([&] {
        NTSTATUS s = job();
        std::lock_guard<std::mutex> lock(done_mutex);
        result = s;
        done = true;
        // Signalled with the lock still held, so the waiter cannot return and destroy the
        // condition variable while notify_all is using it.
        done_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done_mutex);
    done_cv.wait(lock, [&] { return done; });
    return result;
}

DeviceNode* FindNode(PDEVICE_OBJECT device) {
    // A driver may name any device of the stack: go down to its PDO.
    while (device != nullptr && device->AttachedTo != nullptr) device = device->AttachedTo;
    // The lock covers only the search, not the node that is returned. Nodes are erased in jobs on
    // the PnP thread, so within a job the pointer stays good until that job removes the node.
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto& n : m.nodes)
        if (n->pdo == device) return n.get();
    return nullptr;
}

// Wakes Send and returns STATUS_MORE_PROCESSING_REQUIRED, which stops completion there and leaves
// the IRP to Send, which still has to read the status and free it.
NTSTATUS OnSyncDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request to the top of pdo's stack and waits for it (PASSIVE_LEVEL).
NTSTATUS Send(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, PVOID a1 = nullptr, PVOID a2 = nullptr,
              PVOID a3 = nullptr, PVOID a4 = nullptr, ULONG_PTR* information = nullptr) {
    // The request enters at the top of the stack so that filter and function drivers see it before
    // the bus driver does.
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // The answer when no driver in the stack handles the request: a driver that does not know it
    // passes it on with the status unchanged.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->Parameters.Others.Argument1 = a1;
    next->Parameters.Others.Argument2 = a2;
    next->Parameters.Others.Argument3 = a3;
    next->Parameters.Others.Argument4 = a4;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, OnSyncDone, &done, TRUE, TRUE, TRUE);
    // The return value is not needed. The completion routine runs whether the request finishes at
    // once or later, and the final status is read from the IRP after the wait.
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = irp->IoStatus.Status;
    if (information != nullptr) *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return status;
}

PVOID Arg(ULONG_PTR v) {
    return reinterpret_cast<PVOID>(v);
}

// Copies a pool string returned in IoStatus.Information and frees it, so info must not be used
// afterwards. A null info gives an empty string. With multi set the text must end in two zeros:
// "A\0B\0\0" yields the three characters A, zero, B, with the inner separator kept for SplitMulti.
std::u16string TakeText(ULONG_PTR info, bool multi) {
    auto* p = reinterpret_cast<const WCHAR*>(info);
    std::u16string s;
    if (p == nullptr) return s;
    for (; *p != 0 || (multi && p[1] != 0); ++p) s.push_back(*p);
    ExFreePool(reinterpret_cast<PVOID>(info));
    return s;
}

// Cuts at each zero and drops empty pieces, so "A\0B" gives A and B.
std::vector<std::u16string> SplitMulti(const std::u16string& s) {
    std::vector<std::u16string> out;
    std::u16string cur;
    for (char16_t c : s) {
        if (c == 0) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // TakeText strips the closing zeros, so the last piece has no separator after it and has to be
    // added here.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::u16string GuidText(const GUID& g) {
    // The text is 38 characters, 32 hex digits with 4 dashes and 2 braces, so 39 bytes with the
    // terminator.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

std::u16string Widen(const char* s) {
    return std::u16string(s, s + std::strlen(s));
}

void StartNode(DeviceNode* node);
void RemoveNode(DeviceNode* node, bool surprise);

// Asks a new child for what it is and gives it its function driver.
void AddChild(DeviceNode* parent, PDEVICE_OBJECT pdo) {
    Manager& m = M();
    auto owned = std::make_unique<DeviceNode>();
    DeviceNode* node = owned.get();
    node->pdo = pdo;
    node->parent = parent;
    // Cleared before each query so that a stack that succeeds without returning a string gives
    // null, not the previous pointer that TakeText has already freed.
    ULONG_PTR info = 0;
    if (NT_SUCCESS(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID, Arg(BusQueryDeviceID), nullptr, nullptr,
                        nullptr, &info)))
        node->deviceId = TakeText(info, false);
    info = 0;
    if (NT_SUCCESS(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID, Arg(BusQueryHardwareIDs), nullptr,
                        nullptr, nullptr, &info)))
        node->hardwareIds = SplitMulti(TakeText(info, true));
    info = 0;
    if (NT_SUCCESS(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_ID, Arg(BusQueryInstanceID), nullptr, nullptr,
                        nullptr, &info)))
        node->instanceId = TakeText(info, false);
    node->caps.Size = sizeof(DEVICE_CAPABILITIES);
    node->caps.Version = 1;
    node->caps.Address = 0xFFFFFFFF;
    node->caps.UINumber = 0xFFFFFFFF;
    Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, &node->caps);
    info = 0;
    if (NT_SUCCESS(Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_TEXT, Arg(DeviceTextDescription),
                        nullptr, nullptr, nullptr, &info)))
        node->description = TakeText(info, false);

    const Registration* match = nullptr;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // The order of the IDs decides before the order of registration. With IDs X then Y, a
        // driver registered for X wins over one registered earlier for Y; for the same ID the
        // first registration wins.
        for (auto& id : node->hardwareIds) {
            for (auto& r : m.drivers)
                if (EqualNoCase(r.hardwareId, id)) {
                    match = &r;
                    break;
                }
            if (match) break;
        }
        if (match != nullptr) {
            // The lowest instance number of the class not in use.
            for (int index = 0; index < 10000; ++index) {
                // A backslash, four digits and the terminator take 6 bytes, since index stays
                // below 10000. If keys 0000 and 0002 of the class are taken, the new node gets
                // 0001. If all of them are taken, driverKey stays empty.
                char text[8];
                std::snprintf(text, sizeof text, "\\%04d", index);
                std::u16string key = GuidText(match->classGuid) + Widen(text);
                bool used = false;
                for (auto& n : m.nodes)
                    if (EqualNoCase(n->driverKey, key)) used = true;
                if (!used) {
                    node->driverKey = key;
                    break;
                }
            }
            node->classGuid = match->classGuid;
        }
        // The node must be in the list before AddDevice is called: the driver may ask for
        // properties, open its key or register interfaces from there, and all of these look the
        // node up through FindNode.
        m.nodes.push_back(std::move(owned));
        if (parent) parent->children.push_back(node);
    }
    if (match == nullptr) {
        // No driver: a device that works raw is started as it is.
        if (node->caps.RawDeviceOK) StartNode(node);
        return;
    }
    PDRIVER_OBJECT driver = match->driver;
    NTSTATUS s = driver->DriverExtension->AddDevice
                     ? driver->DriverExtension->AddDevice(driver, pdo)
                     : STATUS_NOT_SUPPORTED;
    // A driver without an AddDevice routine ends here too. The failed node remains among its
    // parent's children, so the next enumeration counts the PDO as known and does not add it
    // again.
    if (!NT_SUCCESS(s)) {
        node->state = NodeState::Failed;
        return;
    }
    StartNode(node);
}

// Brings the children of a node in line with what its bus reports now. Children whose PDO is no
// longer listed are removed as surprise removals, new PDOs are added, and those in both lists are
// left alone.
void Enumerate(DeviceNode* node) {
    ULONG_PTR info = 0;
    NTSTATUS s = Send(node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_DEVICE_RELATIONS, Arg(BusRelations),
                      nullptr, nullptr, nullptr, &info);
    // A success without a relations block changes nothing. To have its last child removed, a bus
    // has to return a block with a count of zero.
    if (!NT_SUCCESS(s) || info == 0) return;
    auto* r = reinterpret_cast<DEVICE_RELATIONS*>(info);
    std::vector<PDEVICE_OBJECT> reported(r->Objects, r->Objects + r->Count);
    ExFreePool(r);
    // Collected first and removed afterwards, because RemoveNode erases from node->children and
    // would invalidate the loop over it.
    std::vector<DeviceNode*> missing;
    for (DeviceNode* child : node->children) {
        bool found = false;
        for (PDEVICE_OBJECT p : reported) found = found || p == child->pdo;
        if (!found) missing.push_back(child);
    }
    for (DeviceNode* child : missing) RemoveNode(child, true);
    for (PDEVICE_OBJECT p : reported) {
        bool known = false;
        for (DeviceNode* child : node->children) known = known || child->pdo == p;
        if (!known) AddChild(node, p);
    }
}

void StartNode(DeviceNode* node) {
    NTSTATUS s = Send(node->pdo, IRP_MJ_PNP, IRP_MN_START_DEVICE);
    node->state = NT_SUCCESS(s) ? NodeState::Started : NodeState::Failed;
    // A device that failed to start is not enumerated, so no new children appear below it.
    if (node->state != NodeState::Started) return;
    // The whole stack answers the capabilities once it runs (the function
    // driver was not there at the first query), before its children come.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(DEVICE_CAPABILITIES);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    // The query fills a separate structure, so a failure leaves the capabilities from the first
    // query in place.
    if (NT_SUCCESS(Send(node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, &caps)))
        node->caps = caps;
    // This recurses through AddChild into StartNode, so the subtree has been built when this
    // returns. After a stop and restart, children that are still reported are kept as they are.
    Enumerate(node);
}

void SetInterfacesOf(PDEVICE_OBJECT pdo, bool enable);

void RemoveNode(DeviceNode* node, bool surprise) {
    while (!node->children.empty()) RemoveNode(node->children.back(), surprise);
    // Must come before the pdo fields are cleared below: IoSetDeviceInterfaceState skips entries
    // without a device, so the symbolic links would otherwise stay behind.
    SetInterfacesOf(node->pdo, false);
    // Only a running stack is told that its device vanished. The remove request follows in either
    // case.
    if (surprise && node->state == NodeState::Started)
        Send(node->pdo, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
    Send(node->pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The registrations stay, for no device until one registers them again.
    for (auto& i : m.interfaces)
        if (i.pdo == node->pdo) i.pdo = nullptr;
    if (node->parent) {
        auto& c = node->parent->children;
        for (auto it = c.begin(); it != c.end(); ++it)
            if (*it == node) {
                c.erase(it);
                break;
            }
    }
    // Erasing the owner frees the node, so it comes last, after the parent has dropped its
    // pointer. Callers must not touch the node once RemoveNode returns.
    for (auto it = m.nodes.begin(); it != m.nodes.end(); ++it)
        if (it->get() == node) {
            m.nodes.erase(it);
            break;
        }
}

void SetInterfacesOf(PDEVICE_OBJECT pdo, bool enable) {
    // The links are copied under the lock and switched after it is released, since
    // IoSetDeviceInterfaceState takes the same mutex and would deadlock.
    std::vector<std::u16string> links;
    {
        Manager& m = M();
        std::lock_guard<std::mutex> lock(m.mutex);
        for (auto& i : m.interfaces)
            if (i.pdo == pdo && i.enabled != enable) links.push_back(i.link);
    }
    for (auto& l : links) {
        UNICODE_STRING u;
        RtlInitUnicodeString(&u, l.c_str());
        IoSetDeviceInterfaceState(&u, enable);
    }
}

// Nodes in tree order (parents before children).
std::vector<DeviceNode*> TreeOrder() {
    Manager& m = M();
    std::vector<DeviceNode*> roots, out;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        for (auto& n : m.nodes)
            if (n->parent == nullptr) roots.push_back(n.get());
    }
    // Walks depth first and reads the child lists without the lock, so it belongs in jobs on the
    // PnP thread, where those lists are changed.
    std::function<void(DeviceNode*)> walk = [&](DeviceNode* n) {
        out.push_back(n);
        for (DeviceNode* c : n->children) walk(c);
    };
    for (DeviceNode* r : roots) walk(r);
    return out;
}

// Carries the arguments of PoRequestPowerIrp to its completion routine. It is allocated there and
// freed by OnPowerDone.
struct PowerRequest {
    PREQUEST_POWER_COMPLETE completion;
    PVOID context;
    PDEVICE_OBJECT pdo;
    UCHAR minor;
    POWER_STATE state;
};

NTSTATUS OnPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* r = static_cast<PowerRequest*>(context);
    // The callback receives a pointer into the IRP, so it has to run before the IRP is freed and
    // must not keep that pointer.
    if (r->completion) r->completion(r->pdo, r->minor, r->state, r->context, &irp->IoStatus);
    delete r;
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// ---- Calls drivers make ------------------------------------------------------

void IoInvalidateDeviceRelations(PDEVICE_OBJECT pdo, DEVICE_RELATION_TYPE type) {
    if (type != BusRelations) return;
    // Queued, not run in place, so the driver does not wait for the enumeration. The node is
    // looked up when the job runs, as it may be gone or stopped by then.
    Queue([pdo] {
        DeviceNode* node = FindNode(pdo);
        if (node != nullptr && node->state == NodeState::Started) Enumerate(node);
    });
}

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, ULONG length,
                             PVOID buffer, PULONG result_length) {
    DeviceNode* node = FindNode(pdo);
    if (node == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string value;
    switch (property) {
        case DevicePropertyDeviceDescription:
            value = node->description;
            break;
        case DevicePropertyDriverKeyName:
            if (node->driverKey.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
            value = node->driverKey;
            break;
        case DevicePropertyHardwareID:
            for (auto& id : node->hardwareIds) {
                value += id;
                value.push_back(0);
            }
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    // Ends a plain string, or closes the list of hardware IDs, each of which already has its own
    // zero. The IDs AB and C become "AB\0C\0\0", 6 characters or 12 bytes.
    value.push_back(0);
    const ULONG needed = static_cast<ULONG>(value.size() * sizeof(WCHAR));
    // Set before the size check, so a caller can ask with length 0, allocate what is needed and
    // call again.
    if (result_length != nullptr) *result_length = needed;
    if (length < needed || buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, value.data(), needed);
    return STATUS_SUCCESS;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT pdo, ULONG key_type, ACCESS_MASK access,
                                 PHANDLE key) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey"))
        return STATUS_UNSUCCESSFUL;
    DeviceNode* node = FindNode(pdo);
    if (node == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
    std::u16string path;
    if (key_type == PLUGPLAY_REGKEY_DRIVER) {
        // The driver key exists only for a node matched to a driver; the device key below is built
        // from the device and instance IDs and needs no driver.
        if (node->driverKey.empty()) return STATUS_INVALID_PARAMETER;
        path =
            u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + node->driverKey;
    } else if (key_type == PLUGPLAY_REGKEY_DEVICE) {
        path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + node->deviceId + u"\\" +
               node->instanceId + u"\\Device Parameters";
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    return ZwCreateKey(key, access, &attributes, 0, nullptr, 0, nullptr);
}

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT pdo, LPCGUID guid, PUNICODE_STRING reference,
                                   PUNICODE_STRING symbolic_link) {
    DeviceNode* node = FindNode(pdo);
    if (node == nullptr || guid == nullptr || symbolic_link == nullptr)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string link = u"\\??\\";
    for (char16_t c : node->deviceId) link.push_back(c == u'\\' ? u'#' : c);
    link += u"#" + node->instanceId + u"#" + GuidText(*guid);
    if (reference != nullptr && reference->Length != 0)
        link += u"\\" + mirel::kernel::ToU16(reference);
    const size_t bytes = (link.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, link.c_str(), bytes);
    // The buffer now belongs to the caller, who has to free it to the pool.
    symbolic_link->Buffer = buffer;
    symbolic_link->Length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    symbolic_link->MaximumLength = static_cast<USHORT>(bytes);
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto& i : m.interfaces)
        if (EqualNoCase(i.link, link)) {
            // A link known from an earlier registration is bound to the present device, which is
            // how an interface comes back after its device was removed and found again. Its
            // enabled flag is left as it is.
            i.pdo = node->pdo;
            return STATUS_SUCCESS;
        }
    // A new interface starts disabled; its symbolic link appears only when
    // IoSetDeviceInterfaceState enables it.
    m.interfaces.push_back(DeviceInterface{link, *guid, node->pdo, false});
    return STATUS_SUCCESS;
}

NTSTATUS IoGetDeviceInterfaces(LPCGUID guid, PDEVICE_OBJECT pdo, ULONG flags, PWSTR* list) {
    if (guid == nullptr || list == nullptr) return STATUS_INVALID_PARAMETER;
    *list = nullptr;
    std::u16string links;
    {
        Manager& m = M();
        std::lock_guard<std::mutex> lock(m.mutex);
        for (auto& i : m.interfaces) {
            // The device is compared directly, without going down the stack as FindNode does, so a
            // caller filtering by device must pass the PDO itself.
            if (!(i.guid == *guid) || (pdo != nullptr && i.pdo != pdo)) continue;
            if (!i.enabled && (flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) == 0) continue;
            links += i.link;
            links.push_back(0);
        }
    }
    // Closes the list. With no match the result is still a valid buffer, holding a single zero,
    // and the caller has to free it.
    links.push_back(0);
    const size_t bytes = links.size() * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(buffer, links.data(), bytes);
    *list = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING symbolic_link, BOOLEAN enable) {
    if (symbolic_link == nullptr) return STATUS_INVALID_PARAMETER;
    const std::u16string link = mirel::kernel::ToU16(symbolic_link);
    PDEVICE_OBJECT pdo = nullptr;
    {
        Manager& m = M();
        std::lock_guard<std::mutex> lock(m.mutex);
        for (auto& i : m.interfaces)
            if (EqualNoCase(i.link, link) && i.pdo != nullptr) {
                // Setting the state it already has succeeds without touching the symbolic link,
                // which would otherwise be created or deleted twice.
                if (i.enabled == (enable != 0)) return STATUS_SUCCESS;
                i.enabled = enable != 0;
                pdo = i.pdo;
            }
    }
    // Reached for an unknown link and also for a registration whose device has been removed.
    if (pdo == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    UNICODE_STRING l;
    RtlInitUnicodeString(&l, link.c_str());
    if (!enable) return IoDeleteSymbolicLink(&l);
    UNICODE_STRING target;
    RtlInitUnicodeString(&target, pdo->NameBuffer);
    return IoCreateSymbolicLink(&l, &target);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE state,
                           PREQUEST_POWER_COMPLETE completion, PVOID context, PIRP* out) {
    if (pdo == nullptr) return STATUS_INVALID_PARAMETER;
    if (minor != IRP_MN_SET_POWER && minor != IRP_MN_QUERY_POWER && minor != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER;
    // Sends a power IRP to the top of the stack and does not wait. Once the IRP is sent the result
    // is STATUS_PENDING even if it has already completed; the real status goes to the completion
    // callback.
    PDEVICE_OBJECT top = IoGetAttachedDevice(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
        next->Parameters.Others.Argument1 = Arg(static_cast<ULONG_PTR>(state.SystemState));
    } else {
        next->Parameters.Others.Argument1 = Arg(DevicePowerState);
        next->Parameters.Others.Argument2 = Arg(static_cast<ULONG_PTR>(state.DeviceState));
    }
    auto* request = new PowerRequest{completion, context, pdo, minor, state};
    IoSetCompletionRoutine(irp, OnPowerDone, request, TRUE, TRUE, TRUE);
    // Stored before the call, because the request may complete inside IoCallDriver and OnPowerDone
    // then frees the IRP.
    if (out != nullptr) *out = irp;
    IoCallDriver(top, irp);
    return STATUS_PENDING;
}

void PoStartNextPowerIrp(PIRP) {}

NTSTATUS PoCallDriver(PDEVICE_OBJECT device, PIRP irp) {
    return IoCallDriver(device, irp);
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT, POWER_STATE_TYPE, POWER_STATE state) {
    return state;
}

PIRP IoBuildSynchronousFsdRequest(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length,
                                  PLARGE_INTEGER, PKEVENT event, PIO_STATUS_BLOCK io_status_block) {
    if (!mirel::kernel::CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest"))
        return nullptr;
    // Only builds the IRP; the caller sends it. The buffer, event and status block are stored as
    // pointers, so they have to stay valid until the request completes.
    PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
    if (irp == nullptr) return nullptr;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = static_cast<UCHAR>(major);
    next->Parameters.Read.Length = length;
    irp->UserBuffer = buffer;
    irp->Threaded = TRUE;
    irp->RequestorMode = KernelMode;
    irp->UserIosb = io_status_block;
    irp->UserEvent = event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    return irp;
}

namespace mirel::kernel {

void PnpRegisterDriver(PCWSTR hardware_id, PDRIVER_OBJECT driver, const GUID& class_guid) {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Affects only children added from now on; nodes already in the tree are not matched again.
    m.drivers.push_back(Registration{std::u16string(hardware_id), driver, class_guid});
}

void PnpUnregisterDriver(PDRIVER_OBJECT driver) {
    Manager& m = M();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Drops all registrations of the driver, as it may have one for each hardware ID. Nodes
    // already using it are left to PnpRemoveStacksOf.
    for (auto it = m.drivers.begin(); it != m.drivers.end();)
        it = it->driver == driver ? m.drivers.erase(it) : it + 1;
}

NTSTATUS PnpAddRootDevice(PDEVICE_OBJECT pdo) {
    return RunSync([pdo] {
        // A root node skips the ID queries and driver matching of AddChild, so its stack must be
        // complete before this call. If the start fails the node stays in the tree as Failed until
        // it is removed.
        auto owned = std::make_unique<DeviceNode>();
        DeviceNode* node = owned.get();
        node->pdo = pdo;
        {
            Manager& m = M();
            std::lock_guard<std::mutex> lock(m.mutex);
            m.nodes.push_back(std::move(owned));
        }
        StartNode(node);
        return node->state == NodeState::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
}

void PnpRemoveRootDevice(PDEVICE_OBJECT pdo) {
    RunSync([pdo] {
        DeviceNode* node = FindNode(pdo);
        if (node != nullptr) RemoveNode(node, false);
        return STATUS_SUCCESS;
    });
}

NTSTATUS PnpStopDevice(PDEVICE_OBJECT pdo) {
    return RunSync([pdo] {
        DeviceNode* node = FindNode(pdo);
        if (node == nullptr || node->state != NodeState::Started)
            return STATUS_INVALID_DEVICE_STATE;
        // The stack may refuse to stop. The cancel request then tells drivers that had already
        // agreed to carry on, and the node stays Started.
        NTSTATUS s = Send(node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_STOP_DEVICE);
        if (!NT_SUCCESS(s)) {
            Send(node->pdo, IRP_MJ_PNP, IRP_MN_CANCEL_STOP_DEVICE);
            return s;
        }
        Send(node->pdo, IRP_MJ_PNP, IRP_MN_STOP_DEVICE);
        node->state = NodeState::Stopped;
        return STATUS_SUCCESS;
    });
}

NTSTATUS PnpStartDevice(PDEVICE_OBJECT pdo) {
    return RunSync([pdo] {
        DeviceNode* node = FindNode(pdo);
        if (node == nullptr || node->state == NodeState::Started)
            return STATUS_INVALID_DEVICE_STATE;
        StartNode(node);
        return node->state == NodeState::Started ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    });
}

NTSTATUS PnpRemoveDevice(PDEVICE_OBJECT pdo) {
    return RunSync([pdo] {
        DeviceNode* node = FindNode(pdo);
        if (node == nullptr) return STATUS_NO_SUCH_DEVICE;
        // The stack is asked first and can refuse, in which case it gets a cancel request and the
        // node is kept. PnpRemoveRootDevice removes without asking.
        NTSTATUS s = Send(node->pdo, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(s)) {
            Send(node->pdo, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE);
            return s;
        }
        RemoveNode(node, false);
        return STATUS_SUCCESS;
    });
}

NTSTATUS PnpQueryInterface(PDEVICE_OBJECT pdo, const GUID& type, USHORT size, USHORT version,
                           INTERFACE* out, PVOID specific) {
    if (!CheckIrqlAtMost(PASSIVE_LEVEL, "PnpQueryInterface")) return STATUS_UNSUCCESSFUL;
    // The argument slot takes a non-const pointer, so a local copy is passed. It lives long enough
    // because Send waits for the answer.
    GUID copy = type;
    return Send(pdo, IRP_MJ_PNP, IRP_MN_QUERY_INTERFACE, &copy,
                Arg(static_cast<ULONG_PTR>(size) | (static_cast<ULONG_PTR>(version) << 16)), out,
                specific);
}

void PnpWaitIdle() {
    Manager& m = M();
    std::unique_lock<std::mutex> lock(m.mutex);
    // Also waits for jobs that running jobs queue meanwhile. It must not be called on the PnP
    // thread, where busy stays true until the calling job returns.
    m.cv.wait(lock, [&] { return m.work.empty() && !m.busy; });
}

void PnpRemoveStacksOf(PDRIVER_OBJECT driver) {
    // Climbs from the PDO through the devices attached above it, so a driver is found whether it
    // is the bus, function or filter driver of the stack.
    auto holds = [driver](PDEVICE_OBJECT pdo) {
        for (PDEVICE_OBJECT d = pdo; d != nullptr; d = d->AttachedDevice)
            if (d->DriverObject == driver) return true;
        return false;
    };
    RunSync([&holds] {
        // The highest such node first: its children go with it, before it.
        for (;;) {
            DeviceNode* found = nullptr;
            // The list is built anew after each removal, since RemoveNode frees a whole subtree
            // and an older list would hold dangling pointers.
            for (DeviceNode* n : TreeOrder())
                if (holds(n->pdo)) {
                    found = n;
                    break;
                }
            if (found == nullptr) return STATUS_SUCCESS;
            RemoveNode(found, false);
        }
    });
    // What the removals queued (a bus's enumeration after its child went)
    // runs before the driver's code goes.
    if (!OnPnpThread()) PnpWaitIdle();
}

NTSTATUS PnpQuerySystemPower(SYSTEM_POWER_STATE state) {
    return RunSync([state] {
        auto order = TreeOrder();
        // Goes from the end of the tree order, so children are asked before the bus they sit on.
        // The first refusal ends the walk and is returned.
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            if ((*it)->state != NodeState::Started) continue;
            NTSTATUS s = Send((*it)->pdo, IRP_MJ_POWER, IRP_MN_QUERY_POWER, Arg(SystemPowerState),
                              Arg(static_cast<ULONG_PTR>(state)), Arg(PowerActionSleep));
            if (!NT_SUCCESS(s)) return s;
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS PnpSetSystemPower(SYSTEM_POWER_STATE state) {
    return RunSync([state] {
        auto order = TreeOrder();
        // Going to sleep, children power down while their parent still works. On waking the order
        // stays parents first, so a bus is up before its devices.
        if (state != PowerSystemWorking) std::reverse(order.begin(), order.end());
        for (DeviceNode* n : order)
            if (n->state == NodeState::Started)
                Send(n->pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, Arg(SystemPowerState),
                     Arg(static_cast<ULONG_PTR>(state)),
                     Arg(state == PowerSystemWorking ? PowerActionNone : PowerActionSleep));
        // Recorded after the walk, so until then PnpSystemPower reports the previous state.
        // Failures of single devices do not hold it back.
        std::lock_guard<std::mutex> lock(M().mutex);
        M().system = state;
        return STATUS_SUCCESS;
    });
}

SYSTEM_POWER_STATE PnpSystemPower() {
    std::lock_guard<std::mutex> lock(M().mutex);
    return M().system;
}

bool PnpIsStarted(PDEVICE_OBJECT pdo) {
    DeviceNode* node = FindNode(pdo);
    return node != nullptr && node->state == NodeState::Started;
}

bool PnpExists(PDEVICE_OBJECT pdo) {
    return FindNode(pdo) != nullptr;
}

}  // namespace mirel::kernel
