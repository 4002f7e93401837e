// The wave-cyclic port: initialises its miniport, opens pin streams on it
// and runs one pass per stream on each Notify of a service group. The order
// of calls into the miniport is written down in README.md.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/kernel/spin_lock.h"
#include "platform/portcls/pass_signal.h"
#include "platform/portcls/pin_stream.h"
#include "platform/portcls/portcls.h"

namespace {

// The passes of the process (PassCount, WaitForPass, LastPassNs,
// PassWakeups): their count with the wake-up of the thread in WaitForPass
// (pass_signal.h), and the real clock's time of the latest.
mirel::portcls::PassSignal g_passes;
std::atomic<int64_t> g_pass_ns{0};

void CountPass() {
    g_pass_ns.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
    g_passes.Pass();
}

// Drops the reference p holds, once.
template <class T>
void ReleaseOnce(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// A port's Init: the miniport's own interface (iid), initialised with the
// adapter and its resources; released again when its Init fails.
template <class Miniport, class Port>
NTSTATUS InitMiniport(PUNKNOWN miniport, REFIID iid, Miniport** out, PUNKNOWN unknown_adapter,
                      PRESOURCELIST resources, Port* port) {
    NTSTATUS status = miniport->QueryInterface(iid, reinterpret_cast<PVOID*>(out));
    if (!NT_SUCCESS(status)) return status;
    status = (*out)->Init(unknown_adapter, resources, port);
    if (!NT_SUCCESS(status)) ReleaseOnce(*out);
    return status;
}

// A service group: its members are served under its spin lock, so a member
// removed from it is never served again once RemoveMember returns. On a
// cache line of its own (vtable, lock and members), since every tick uses it.
class alignas(64) ServiceGroup final : public IServiceGroup, public PcRefCount {
  public:
    static constexpr int kMembers = 4;
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        const bool ours = PcIsOneOf(iid, {&IID_IUnknown, &IID_IServiceSink, &IID_IServiceGroup});
        return PcAnswerQuery(ours ? static_cast<IServiceGroup*>(this) : nullptr, object);
    }
    PC_IMPLEMENT_REFCOUNT(ServiceGroup)

    void RequestService() override {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        for (IServiceSink* m : members_)
            if (m != nullptr) m->RequestService();
        KeReleaseSpinLock(&lock_, old);
    }
    NTSTATUS AddMember(IServiceSink* sink) override {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        for (IServiceSink*& m : members_)
            if (m == nullptr) {
                m = sink;
                status = STATUS_SUCCESS;
                break;
            }
        KeReleaseSpinLock(&lock_, old);
        return status;
    }
    void RemoveMember(IServiceSink* sink) override {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        for (IServiceSink*& m : members_)
            if (m == sink) m = nullptr;
        KeReleaseSpinLock(&lock_, old);
    }
    // Runs f under the lock that serves the members.
    template <class F>
    void Locked(F&& f) {
        KIRQL old;
        KeAcquireSpinLock(&lock_, &old);
        f();
        KeReleaseSpinLock(&lock_, old);
    }

  private:
    KSPIN_LOCK lock_ = 0;
    IServiceSink* members_[kMembers] = {};
};
static_assert(sizeof(ServiceGroup) == 64);

// A single-producer, single-consumer byte ring. The object holds the
// indices and the buffer's address (16 bytes, to share a cache line with what
// sits beside it); the buffer is a block of its own, on cache-line
// boundaries. Beside the copying Put and Take, the pass fills (capture) or
// empties (render) a piece in place: Writable and Readable give the bytes at
// the index when they lie in one piece and the ring has them (room for
// them), Commit and Consume then move the index over them.
class ByteRing {
  public:
    ByteRing() = default;
    ~ByteRing() { std::free(buffer_); }
    ByteRing(const ByteRing&) = delete;
    ByteRing& operator=(const ByteRing&) = delete;
    // Makes the buffer, zeroed; false when there is no memory for it. The
    // ring is used only after this succeeded.
    bool Allocate() {
        buffer_ = static_cast<uint8_t*>(std::aligned_alloc(64, kSize));
        if (buffer_ != nullptr) std::memset(buffer_, 0, kSize);
        return buffer_ != nullptr;
    }
    ULONG Used() const { return write_.load() - read_.load(); }
    ULONG Free() const { return kSize - Used(); }
    ULONG Put(const void* data, ULONG bytes) {
        bytes = std::min(bytes, Free());
        const ULONG w = write_.load(std::memory_order_relaxed);
        CopyIn(w, static_cast<const uint8_t*>(data), bytes);
        write_.store(w + bytes, std::memory_order_release);
        return bytes;
    }
    ULONG Take(void* data, ULONG bytes) {
        bytes = std::min(bytes, Used());
        const ULONG r = read_.load(std::memory_order_relaxed);
        CopyOut(r, static_cast<uint8_t*>(data), bytes);
        read_.store(r + bytes, std::memory_order_release);
        return bytes;
    }
    uint8_t* Writable(ULONG bytes) {
        return Free() < bytes ? nullptr : InOnePiece(write_.load(std::memory_order_relaxed), bytes);
    }
    void Commit(ULONG bytes) {
        write_.store(write_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    }
    uint8_t* Readable(ULONG bytes) {
        return Used() < bytes ? nullptr : InOnePiece(read_.load(std::memory_order_relaxed), bytes);
    }
    void Consume(ULONG bytes) {
        read_.store(read_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
    }

  private:
    static constexpr ULONG kSize = mirel::portcls::PinStream::kRingBytes;
    static_assert((kSize & (kSize - 1)) == 0);
    uint8_t* InOnePiece(ULONG at, ULONG bytes) {
        const ULONG start = at & (kSize - 1);
        return start + bytes <= kSize ? buffer_ + start : nullptr;
    }
    void CopyOut(ULONG at, uint8_t* out, ULONG bytes) const {
        const ULONG start = at & (kSize - 1);
        const ULONG first = std::min(bytes, kSize - start);
        std::memcpy(out, buffer_ + start, first);
        std::memcpy(out + first, buffer_, bytes - first);
    }
    void CopyIn(ULONG at, const uint8_t* in, ULONG bytes) {
        const ULONG start = at & (kSize - 1);
        const ULONG first = std::min(bytes, kSize - start);
        std::memcpy(buffer_ + start, in, first);
        std::memcpy(buffer_, in + first, bytes - first);
    }
    std::atomic<ULONG> write_{0};
    std::atomic<ULONG> read_{0};
    uint8_t* buffer_ = nullptr;
};

// Adds to a counter that only the pass writes (others only read it).
void Count(std::atomic<uint64_t>& counter, uint64_t n) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The pin's fields lie in three cache lines: what the pass only reads (the
// vtables' addresses and reference count before it), what each pass writes
// with the ring's indices, which the client's thread reads and writes after
// each pass, and what the pass never touches. No line the pass writes holds
// anything else, so a pass takes back from the client's processor one line,
// not three.
class PortWaveCyclic;

class alignas(64) PortPin final : public mirel::portcls::PinStream,
                                  public IServiceSink,
                                  public PcRefCount {
  public:
    // The pin holds a reference to its port (its filter) until it goes.
    PortPin(bool capture, PortWaveCyclic* port);

    NTSTATUS Open(IMiniportWaveCyclic* miniport, ULONG pin, const KSDATAFORMAT* format,
                  ULONG format_size);

    // ---- IServiceSink ----
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        const bool ours = PcIsOneOf(iid, {&IID_IUnknown, &IID_IServiceSink});
        return PcAnswerQuery(ours ? static_cast<IServiceSink*>(this) : nullptr, object);
    }
    PC_IMPLEMENT_REFCOUNT(PortPin)
    void RequestService() override;

    // ---- PinStream ----
    NTSTATUS SetState(KSSTATE state) override;
    NTSTATUS SetFormat(const KSDATAFORMAT* format, ULONG format_size) override;
    ULONG Write(const void* data, ULONG bytes) override { return ring_.Put(data, bytes); }
    ULONG Read(void* data, ULONG bytes) override { return ring_.Take(data, bytes); }
    ULONG RingUsed() const override { return ring_.Used(); }
    ULONG RingFree() const override { return ring_.Free(); }
    mirel::portcls::PinCounters Counters() const override {
        mirel::portcls::PinCounters c;
        c.passes = passes_.load();
        c.moved_bytes = moved_.load();
        c.underrun_bytes = underrun_.load();
        c.overrun_bytes = overrun_.load();
        c.last_pass_bytes = last_pass_.load();
        return c;
    }
    const std::atomic<uint32_t>& Signal() const override { return signal_; }
    void Wake() override {
        signal_.fetch_add(1);
        CountPass();
    }
    bool Capture() const override { return capture_; }
    void Close() override;

  private:
    ~PortPin() override;
    friend class PcRefCount;
    NTSTATUS Step(KSSTATE state);

    // Read by the pass, set when the stream opens or changes state.
    bool capture_;
    bool running_ = false;  // changed under the group's lock
    KSSTATE state_ = KSSTATE_STOP;
    ULONG scratch_size_ = 0;
    IMiniportWaveCyclicStream* stream_ = nullptr;
    IDmaChannel* dma_ = nullptr;
    ServiceGroup* group_ = nullptr;
    uint8_t* scratch_ = nullptr;
    // Written by each pass.
    alignas(64) ULONG last_ = 0;  // the position the last pass reached
    std::atomic<uint32_t> signal_{0};
    std::atomic<uint32_t> last_pass_{0};
    std::atomic<uint64_t> passes_{0};
    std::atomic<uint64_t> moved_{0};
    std::atomic<uint64_t> underrun_{0};
    std::atomic<uint64_t> overrun_{0};
    ByteRing ring_;
    // Neither: the port, for its control lock.
    alignas(64) PortWaveCyclic* port_;
};
static_assert(sizeof(PortPin) == 3 * 64);

class PortWaveCyclic final : public IPortWaveCyclic, public PcRefCount {
  public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        const bool ours = PcIsOneOf(iid, {&IID_IUnknown, &IID_IPort, &IID_IPortWaveCyclic});
        return PcAnswerQuery(ours ? static_cast<IPortWaveCyclic*>(this) : nullptr, object);
    }
    PC_IMPLEMENT_REFCOUNT(PortWaveCyclic)

    NTSTATUS Init(PDEVICE_OBJECT device, PIRP, PUNKNOWN miniport, PUNKNOWN unknown_adapter,
                  PRESOURCELIST resources) override {
        device_ = device;
        return InitMiniport(miniport, IID_IMiniportWaveCyclic, &miniport_, unknown_adapter,
                            resources, this);
    }
    void ReleaseMiniport() override { ReleaseOnce(miniport_); }
    void Notify(PSERVICEGROUP service_group) override {
        if (service_group != nullptr) service_group->RequestService();
    }

    // The filter's control lock: as the system's port does, the miniport's
    // stream creation, its state and format changes and a stream's release
    // come one at a time on a filter (the miniport keeps which pins are
    // taken and the rate of the last one opened without a lock of its own).
    std::mutex& Control() { return control_; }

    NTSTATUS OpenStream(bool capture, const KSDATAFORMAT* format, ULONG format_size,
                        mirel::portcls::PinStream** out) {
        *out = nullptr;
        if (miniport_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        PPCFILTER_DESCRIPTOR description = nullptr;
        miniport_->GetDescription(&description);
        // The streaming pin of the direction: capture flows out, render in.
        ULONG pin = 0;
        bool found = false;
        for (ULONG i = 0; description != nullptr && i < description->PinCount && !found; ++i) {
            const PCPIN_DESCRIPTOR& p = description->Pins[i];
            if (p.Communication == KSPIN_COMMUNICATION_SINK &&
                p.DataFlow == (capture ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN)) {
                pin = i;
                found = true;
            }
        }
        if (!found) return STATUS_INVALID_DEVICE_REQUEST;
        auto* p = new (std::nothrow) PortPin(capture, this);
        if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        NTSTATUS status = p->Open(miniport_, pin, format, format_size);
        if (!NT_SUCCESS(status)) {
            p->Release();
            return status;
        }
        *out = p;
        return STATUS_SUCCESS;
    }

  private:
    ~PortWaveCyclic() {
        if (miniport_ != nullptr) miniport_->Release();
    }
    friend class PcRefCount;

    PDEVICE_OBJECT device_ = nullptr;
    IMiniportWaveCyclic* miniport_ = nullptr;
    std::mutex control_;
};

PortPin::PortPin(bool capture, PortWaveCyclic* port) : capture_(capture), port_(port) {
    port_->AddRef();
}

NTSTATUS PortPin::Open(IMiniportWaveCyclic* miniport, ULONG pin, const KSDATAFORMAT* format,
                       ULONG format_size) {
    if (format == nullptr || format_size < sizeof(KSDATAFORMAT)) return STATUS_INVALID_PARAMETER;
    const std::lock_guard<std::mutex> control(port_->Control());
    // The miniport may read the whole format record: give it an aligned copy.
    alignas(8) uint8_t copy[sizeof(KSDATAFORMAT_DSOUND) + 16] = {};
    std::memcpy(copy, format, std::min<size_t>(format_size, sizeof(copy)));
    PSERVICEGROUP group = nullptr;
    NTSTATUS status = miniport->NewStream(&stream_, nullptr, NonPagedPool, pin, capture_,
                                          reinterpret_cast<PKSDATAFORMAT>(copy), &dma_, &group);
    if (!NT_SUCCESS(status)) {
        stream_ = nullptr;
        dma_ = nullptr;
        return status;
    }
    group_ = static_cast<ServiceGroup*>(group);
    if (!ring_.Allocate()) return STATUS_INSUFFICIENT_RESOURCES;
    scratch_size_ = dma_->BufferSize();
    scratch_ = new (std::nothrow) uint8_t[scratch_size_ ? scratch_size_ : 1];
    if (scratch_ == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG frame = 0;
    stream_->SetNotificationFreq(10, &frame);
    if (group_ != nullptr) group_->AddMember(this);
    return STATUS_SUCCESS;
}

PortPin::~PortPin() {
    {
        const std::lock_guard<std::mutex> control(port_->Control());
        if (stream_ != nullptr) stream_->Release();
        if (dma_ != nullptr) dma_->Release();
    }
    if (group_ != nullptr) group_->Release();
    delete[] scratch_;
    port_->Release();
}

NTSTATUS PortPin::Step(KSSTATE state) {
    NTSTATUS status = stream_->SetState(state);
    if (NT_SUCCESS(status)) {
        if (state == KSSTATE_STOP) last_ = 0;
        state_ = state;
    }
    return status;
}

NTSTATUS PortPin::SetState(KSSTATE state) {
    if (state == KSSTATE_ACQUIRE) state = KSSTATE_STOP;
    if (stream_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    const std::lock_guard<std::mutex> control(port_->Control());
    NTSTATUS status = STATUS_SUCCESS;
    if (state != KSSTATE_RUN && running_) group_->Locked([this] { running_ = false; });
    if (state == KSSTATE_RUN) {
        if (state_ == KSSTATE_STOP) status = Step(KSSTATE_PAUSE);
        if (NT_SUCCESS(status) && state_ != KSSTATE_RUN) status = Step(KSSTATE_RUN);
        if (NT_SUCCESS(status)) group_->Locked([this] { running_ = true; });
    } else if (state == KSSTATE_PAUSE) {
        if (state_ != KSSTATE_PAUSE) status = Step(KSSTATE_PAUSE);
    } else {
        if (state_ == KSSTATE_RUN) status = Step(KSSTATE_PAUSE);
        if (NT_SUCCESS(status) && state_ != KSSTATE_STOP) status = Step(KSSTATE_STOP);
    }
    return status;
}

NTSTATUS PortPin::SetFormat(const KSDATAFORMAT* format, ULONG format_size) {
    if (stream_ == nullptr || format == nullptr || format_size < sizeof(KSDATAFORMAT))
        return STATUS_INVALID_PARAMETER;
    alignas(8) uint8_t copy[sizeof(KSDATAFORMAT_DSOUND) + 16] = {};
    std::memcpy(copy, format, std::min<size_t>(format_size, sizeof(copy)));
    const std::lock_guard<std::mutex> control(port_->Control());
    return stream_->SetFormat(reinterpret_cast<PKSDATAFORMAT>(copy));
}

void PortPin::RequestService() {
    if (!running_) return;
    ULONG position = 0;
    stream_->GetPosition(&position);
    const ULONG size = dma_->BufferSize();
    if (size == 0 || size > scratch_size_) return;
    ULONG moved = (position + size - last_) % size;
    // Nothing moved since the last pass (the filter's other stream was
    // notified in the same tick): nothing to copy, count or signal.
    if (moved == 0) return;
    auto* buffer = static_cast<uint8_t*>(dma_->SystemAddress());
    ULONG offset = last_;
    ULONG left = moved;
    while (left > 0) {
        const ULONG n = std::min(left, size - offset);
        // Straight between the ring and the stream when the piece lies in
        // the ring in one piece (and fits, or is there whole); else through
        // the scratch buffer.
        if (capture_) {
            if (uint8_t* in_ring = ring_.Writable(n)) {
                dma_->CopyFrom(in_ring, buffer + offset, n);
                ring_.Commit(n);
            } else {
                dma_->CopyFrom(scratch_, buffer + offset, n);
                Count(overrun_, n - ring_.Put(scratch_, n));
            }
        } else if (uint8_t* in_ring = ring_.Readable(n)) {
            dma_->CopyTo(buffer + offset, in_ring, n);
            ring_.Consume(n);
        } else {
            const ULONG got = ring_.Take(scratch_, n);
            if (got < n) {
                stream_->Silence(scratch_ + got, n - got);
                Count(underrun_, n - got);
            }
            dma_->CopyTo(buffer + offset, scratch_, n);
        }
        offset = (offset + n) % size;
        left -= n;
    }
    last_ = position % size;
    Count(moved_, moved);
    last_pass_.store(moved, std::memory_order_relaxed);
    Count(passes_, 1);
    Wake();
}

void PortPin::Close() {
    if (group_ != nullptr) {
        group_->Locked([this] { running_ = false; });
        group_->RemoveMember(this);
    }
    if (stream_ != nullptr) SetState(KSSTATE_STOP);
    Release();
}

// The topology port: initialises its miniport and passes node property
// requests to the handlers of its filter descriptor.
class PortTopology final : public IPortTopology, public PcRefCount {
  public:
    NTSTATUS QueryInterface(REFIID iid, PVOID* object) override {
        const bool ours = PcIsOneOf(iid, {&IID_IUnknown, &IID_IPort, &IID_IPortTopology});
        return PcAnswerQuery(ours ? static_cast<IPortTopology*>(this) : nullptr, object);
    }
    PC_IMPLEMENT_REFCOUNT(PortTopology)

    NTSTATUS Init(PDEVICE_OBJECT, PIRP, PUNKNOWN miniport, PUNKNOWN unknown_adapter,
                  PRESOURCELIST resources) override {
        return InitMiniport(miniport, IID_IMiniportTopology, &miniport_, unknown_adapter, resources,
                            this);
    }

    void ReleaseMiniport() override { ReleaseOnce(miniport_); }

    NTSTATUS Property(ULONG node, ULONG id, ULONG verb, PVOID value, ULONG* value_size,
                      PVOID instance, ULONG instance_size) {
        if (miniport_ == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
        PPCFILTER_DESCRIPTOR d = nullptr;
        miniport_->GetDescription(&d);
        if (d == nullptr || node >= d->NodeCount || d->Nodes[node].AutomationTable == nullptr)
            return STATUS_INVALID_PARAMETER;
        const PCAUTOMATION_TABLE* table = d->Nodes[node].AutomationTable;
        for (ULONG i = 0; i < table->PropertyCount; ++i) {
            const PCPROPERTY_ITEM& item = table->Properties[i];
            if (!IsEqualGUID(*item.Set, KSPROPSETID_Audio) || item.Id != id) continue;
            if ((item.Flags & verb) == 0) return STATUS_INVALID_DEVICE_REQUEST;
            PCPROPERTY_REQUEST request{};
            request.MajorTarget = miniport_;
            request.Node = node;
            request.PropertyItem = &item;
            request.Verb = verb;
            request.InstanceSize = instance_size;
            request.Instance = instance;
            request.ValueSize = *value_size;
            request.Value = value;
            NTSTATUS status = item.Handler(&request);
            *value_size = request.ValueSize;
            return status;
        }
        return STATUS_INVALID_PARAMETER;
    }

  private:
    ~PortTopology() {
        if (miniport_ != nullptr) miniport_->Release();
    }
    friend class PcRefCount;

    IMiniportTopology* miniport_ = nullptr;
};

}  // namespace

NTSTATUS PcNewPort(PPORT* port, REFCLSID class_id) {
    *port = nullptr;
    if (IsEqualGUID(class_id, CLSID_PortWaveCyclic))
        *port = new (std::nothrow) PortWaveCyclic;
    else if (IsEqualGUID(class_id, CLSID_PortTopology))
        *port = new (std::nothrow) PortTopology;
    else
        return STATUS_INVALID_PARAMETER;
    return *port != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* group, PUNKNOWN) {
    *group = new (std::nothrow) ServiceGroup;
    return *group != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

namespace mirel::portcls {

uint32_t PassCount() {
    return g_passes.Count();
}

int64_t LastPassNs() {
    return g_pass_ns.load(std::memory_order_relaxed);
}

uint32_t PassWakeups() {
    return g_passes.Wakeups();
}

uint32_t WaitForPass(uint32_t seen) {
    return g_passes.Wait(seen);
}

NTSTATUS OpenWaveStream(IPortWaveCyclic* port, bool capture, const KSDATAFORMAT* format,
                        ULONG format_size, PinStream** out) {
    // Every wave-cyclic port of this layer is a PortWaveCyclic.
    return static_cast<PortWaveCyclic*>(port)->OpenStream(capture, format, format_size, out);
}

NTSTATUS NodeProperty(IPortTopology* port, ULONG node, ULONG id, ULONG verb, PVOID value,
                      ULONG* value_size, PVOID instance, ULONG instance_size) {
    return static_cast<PortTopology*>(port)->Property(node, id, verb, value, value_size, instance,
                                                      instance_size);
}

}  // namespace mirel::portcls
