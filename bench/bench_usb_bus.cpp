// The USB bus with the simulated adapter: virtual frames per wall second
// while audio streams both ways on the codec pipes (10-packet isochronous
// URBs that resubmit themselves from their completions) and the interrupt
// pipe is kept busy by a report every frame. Reported as a multiple of real
// time (1000 frames a second).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/kernel/device.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"

namespace {

// One transfer that keeps itself in flight. The IRP and the URB hold raw pointers into this object
// and its vectors, so after the first Send it must not move, nor its vectors be resized, until the
// last completion has run.
struct Stream {
    PDEVICE_OBJECT pdo = nullptr;
    PIRP irp = nullptr;
    std::vector<uint8_t> urb;
    std::vector<uint8_t> data;
    bool stop = false;
};

// Declared ahead because Send and Resubmit refer to each other.
NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP irp, PVOID context);

void Send(Stream* s) {
    // Reuse resets the IRP and its stack locations, so the request and the completion routine are
    // filled in again on every pass. The first send of a newly allocated IRP takes the same path.
    IoReuseIrp(s->irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = s->urb.data();
    // The three TRUEs ask for the callback on success, error and cancellation alike, so the stream
    // regains its IRP however the transfer ends.
    IoSetCompletionRoutine(s->irp, Resubmit, s, TRUE, TRUE, TRUE);
    IoCallDriver(s->pdo, s->irp);
}

// Sends the same IRP again unless stop is set. The returned status ends the I/O manager's
// completion work on the IRP, which by then may already be in flight again; without it a
// resubmitted IRP would be completed further. Once stop is set, the IRP rests here until it is
// freed.
NTSTATUS Resubmit(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* s = static_cast<Stream*>(context);
    if (!s->stop) Send(s);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Gives a report every frame: the period interrupt with a 1 ms counter.
struct Pins : mirel::sim::AdapterWorld {
    uint16_t InputPins(uint16_t) override { return 0x4101; }
    void Tick(uint16_t) override {}
    void Audio(const int16_t*, int16_t* adc, uint32_t n, uint32_t) override {
        // A ramp that starts at 0 on each call: 0, 100, 200 and so on.
        for (uint32_t i = 0; i < n; ++i) adc[i] = static_cast<int16_t>(i * 100);
    }
};

NTSTATUS SyncDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    *static_cast<bool*>(context) = true;
    // Keeps the IRP with SubmitOnce, which frees it itself.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Makes an asynchronous request synchronous by running frames by hand until the completion sets
// the flag. The URB and the flag may therefore live on the caller's stack.
void SubmitOnce(mirel::usb::UsbBus& bus, PDEVICE_OBJECT pdo, void* urb) {
    PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    bool done = false;
    IoSetCompletionRoutine(irp, SyncDone, &done, TRUE, TRUE, TRUE);
    IoCallDriver(pdo, irp);
    while (!done) bus.RunFrame();
    IoFreeIrp(irp);
}

void Vendor(mirel::usb::UsbBus& bus, PDEVICE_OBJECT pdo, uint8_t r, uint16_t v) {
    _URB_CONTROL_REQUEST c{};
    c.Hdr.Length = sizeof c;
    c.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    c.Request = r;
    c.Value = v;
    SubmitOnce(bus, pdo, &c);
}

void BM_UsbFrames_Streaming(benchmark::State& state) {
    // Set before the bus exists, so that frames follow virtual time and not the wall clock.
    mirel::clock::UseVirtual(0);
    {
        mirel::sim::SimAdapter adapter;
        Pins pins;
        adapter.SetWorld(&pins);
        // Declared after the adapter and the pins, so it is destroyed before them.
        mirel::usb::UsbBus bus(u"\\Device\\USBFDO-B");
        const int port = bus.Plug(&adapter);
        // Lets the plug-in work settle before the device object is fetched.
        mirel::kernel::PnpWaitIdle();
        PDEVICE_OBJECT pdo = bus.PhysicalDevice(port);

        std::vector<uint8_t> config = adapter.ConfigurationDescriptor();
        // The pipe entries run past the end of the fixed structure, so the buffer has extra room:
        // eight entries, of which three are used.
        std::vector<uint8_t> sel(sizeof(_URB_SELECT_CONFIGURATION) +
                                 8 * sizeof(USBD_PIPE_INFORMATION));
        auto* s = reinterpret_cast<_URB_SELECT_CONFIGURATION*>(sel.data());
        s->Hdr.Length = static_cast<USHORT>(sel.size());
        s->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
        s->ConfigurationDescriptor = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(config.data());
        s->Interface.Length = GetInterfaceInformationSize(3);
        s->Interface.AlternateSetting = 1;
        SubmitOnce(bus, pdo, s);
        USBD_PIPE_INFORMATION pipes[3];
        // The completed request has filled in the pipe handles. The code below takes entry 0 as
        // interrupt, 1 as audio out and 2 as audio in.
        std::memcpy(pipes,
                    sel.data() + offsetof(_URB_SELECT_CONFIGURATION, Interface) +
                        offsetof(USBD_INTERFACE_INFORMATION, Pipes),
                    sizeof pipes);
        namespace reg = mirel::sim::reg;
        Vendor(bus, pdo, reg::kFifoCtrlLow, 0x8000 | (32 << 8));
        Vendor(bus, pdo, reg::kFifoCtrlHi, 58 << 8);
        Vendor(bus, pdo, reg::kFifoMask, 0x0080);
        // At 9600 samples per second this gives 960 periods a second against 1000 frames.
        Vendor(bus, pdo, reg::kAfeCounter,
               9);  // a period every 10 samples: a report nearly every frame
        Vendor(bus, pdo, reg::kAfePower, 1);

        Stream intr, out, in;
        for (Stream* st : {&intr, &out, &in}) {
            st->pdo = pdo;
            st->irp = IoAllocateIrp(pdo->StackSize, FALSE);
        }
        intr.urb.resize(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        intr.data.resize(4);
        auto* t = reinterpret_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(intr.urb.data());
        t->Hdr.Length = sizeof *t;
        t->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        t->PipeHandle = pipes[0].PipeHandle;
        t->TransferFlags = USBD_TRANSFER_DIRECTION_IN;
        t->TransferBufferLength = 4;
        t->TransferBuffer = intr.data.data();
        for (Stream* st : {&out, &in}) {
            const bool isIn = st == &in;
            st->urb.resize(GetIsoUrbSize(10));
            // Input has ten slots of 64 bytes; output is packed, 96 samples of 16 bits, or 10 ms.
            st->data.resize(isIn ? 640 : 192, 0);
            auto* u = reinterpret_cast<_URB_ISOCH_TRANSFER*>(st->urb.data());
            u->Hdr.Length = static_cast<USHORT>(st->urb.size());
            u->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
            u->PipeHandle = pipes[isIn ? 2 : 1].PipeHandle;
            // ASAP leaves the start frame to the bus, so a resubmitted URB needs no new frame
            // number.
            u->TransferFlags =
                USBD_START_ISO_TRANSFER_ASAP | (isIn ? USBD_TRANSFER_DIRECTION_IN : 0);
            u->TransferBuffer = st->data.data();
            u->TransferBufferLength = static_cast<ULONG>(st->data.size());
            u->NumberOfPackets = 10;
            // 10, 10, 10, 9 and 9 samples: 48 in five frames, which is exactly 9600 per second.
            const uint32_t sizes[5] = {20, 20, 20, 18, 18};
            uint32_t at = 0;
            for (int i = 0; i < 10; ++i) {
                // Output offsets run 0, 20, 40, 60, 78, 96; input offsets go up by 64, whatever
                // length arrives.
                u->IsoPacket[i].Offset = at;
                at += isIn ? 64 : sizes[i % 5];
            }
        }
        for (Stream* st : {&intr, &out, &in}) Send(st);
        // Read after the setup requests, so they are left out of urbs_per_frame. A ten-packet URB
        // spans ten frames, so each audio direction adds at most 0.1.
        const uint64_t before = bus.GetCounters().urbsCompleted;
        for (auto _ : state) bus.RunFrame();
        state.counters["urbs_per_frame"] =
            static_cast<double>(bus.GetCounters().urbsCompleted - before) /
            static_cast<double>(state.iterations());
        state.counters["x_realtime"] = benchmark::Counter(
            static_cast<double>(state.iterations()) / 1000.0, benchmark::Counter::kIsRate);
        // The order matters: the flag stops resubmission, then 20 frames, twice the length of an
        // audio URB, let the transfers run out. The IRPs are freed only after the unplug has
        // settled, since one still in flight must not be freed.
        for (Stream* st : {&intr, &out, &in}) st->stop = true;
        for (int i = 0; i < 20; ++i) bus.RunFrame();
        bus.Unplug(port);
        mirel::kernel::PnpWaitIdle();
        for (Stream* st : {&intr, &out, &in}) IoFreeIrp(st->irp);
    }
    // The bus is gone by now; work left by its teardown finishes before the clock returns to real
    // time.
    mirel::kernel::PnpWaitIdle();
    mirel::clock::UseReal();
}
BENCHMARK(BM_UsbFrames_Streaming);

}  // namespace

BENCHMARK_MAIN();
