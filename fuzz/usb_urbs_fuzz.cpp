// URBs as a driver might send them, right or wrong, to the bus with the
// simulated adapter plugged in, frame by frame, with the bus capture on.
//
// Input: a list of commands, each a first byte (the command, mod 8) and the
// bytes it reads (missing bytes read as 0):
//   0 select configuration: alternate (mod 5; 4 does not exist), a byte
//     XORed into the descriptor copy at a position (2 bytes), header length cut
//   1 control transfer: function (index into a table), flags, request,
//     value (2), index (2), length (2, up to 5000), header length cut
//   2 interrupt IN: pipe (index; 7 = a bad handle), length (1)
//   3 isochronous: pipe, packets (1, up to 300), flags, start-frame offset (2,
//     signed), packet size (1), then per packet an offset nudge (1)
//   4 abort pipe, 5 reset pipe: pipe
//   6 current frame number
//   7 frames to run (1 to 8)
// After the commands the adapter is unplugged. Checked: every URB sent
// completes exactly once, by the unplug at the latest.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/clock/clock.h"
#include "platform/kernel/irp.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "sim/adapter/sim_adapter.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t U8() { return at < size ? data[at++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
};

struct Sent {
    std::vector<uint8_t> urb;
    std::vector<uint8_t> buffer;
    std::vector<uint8_t> config;
    PIRP irp = nullptr;
    int completions = 0;
};

NTSTATUS OnDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    ++static_cast<Sent*>(context)->completions;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

mirel::usb::UsbBus& Bus() {
    static mirel::usb::UsbBus* bus = [] {
        mirel::fuzz::UsePrivateEnvironment();
        auto* b = new mirel::usb::UsbBus(u"\\Device\\USBFDO-F");
        return b;
    }();
    return *bus;
}

constexpr USHORT kControlFunctions[] = {
    URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, URB_FUNCTION_GET_STATUS_FROM_DEVICE,
    URB_FUNCTION_GET_STATUS_FROM_ENDPOINT,   URB_FUNCTION_SET_FEATURE_TO_DEVICE,
    URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE,    URB_FUNCTION_VENDOR_DEVICE,
    URB_FUNCTION_VENDOR_INTERFACE,           URB_FUNCTION_CLASS_DEVICE,
    URB_FUNCTION_SELECT_INTERFACE,           0x00FF,  // no such function
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mirel::usb::UsbBus& bus = Bus();
    mirel::sim::SimAdapter adapter;
    bus.StartCapture(mirel::fuzz::PrivateDir() + "/bus.pcap");
    const int port = bus.Plug(&adapter);
    mirel::kernel::PnpWaitIdle();
    PDEVICE_OBJECT pdo = bus.PhysicalDevice(port);
    std::vector<std::unique_ptr<Sent>> sent;
    std::vector<USBD_PIPE_HANDLE> pipes;

    auto send = [&](std::unique_ptr<Sent> s) {
        s->irp = IoAllocateIrp(pdo->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(s->irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = s->urb.data();
        IoSetCompletionRoutine(s->irp, OnDone, s.get(), TRUE, TRUE, TRUE);
        IoCallDriver(pdo, s->irp);
        sent.push_back(std::move(s));
    };
    auto pipe = [&](uint8_t index) -> USBD_PIPE_HANDLE {
        if (index % 8 == 7) return reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{0x1234});
        return pipes.empty() ? nullptr : pipes[index % pipes.size()];
    };
    auto header = [](std::vector<uint8_t>& urb, USHORT function, uint8_t cut) {
        auto* h = reinterpret_cast<_URB_HEADER*>(urb.data());
        h->Function = function;
        h->Length = static_cast<USHORT>(urb.size() - (cut % 4 == 3 ? cut % 32 : 0));
    };

    Reader in{data, size};
    int commands = 0;
    while (in.More() && ++commands <= 64) {
        auto s = std::make_unique<Sent>();
        switch (in.U8() % 8) {
            case 0: {
                const uint8_t alternate = in.U8() % 5;
                const uint8_t flip = in.U8();
                const uint8_t position = in.U8();
                const uint8_t cut = in.U8();
                s->config = adapter.ConfigurationDescriptor();
                s->config[position % s->config.size()] ^= flip;
                // A caller's buffer holds the bytes its descriptor's total
                // length claims (the bus cannot know the buffer's size): a
                // flipped length grows the copy, zero-filled.
                const auto* claimed =
                    reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(s->config.data());
                if (claimed->wTotalLength > s->config.size())
                    s->config.resize(claimed->wTotalLength);
                const size_t bytes =
                    offsetof(_URB_SELECT_CONFIGURATION, Interface) + GetInterfaceInformationSize(5);
                s->urb.assign(bytes, 0);
                header(s->urb, URB_FUNCTION_SELECT_CONFIGURATION, cut);
                auto* u = reinterpret_cast<_URB_SELECT_CONFIGURATION*>(s->urb.data());
                u->ConfigurationDescriptor =
                    reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(s->config.data());
                u->Interface.Length = GetInterfaceInformationSize(5);
                u->Interface.AlternateSetting = alternate;
                send(std::move(s));
                bus.RunFrame();
                // Take the pipes the bus gave (when it has answered).
                const Sent& last = *sent.back();
                const auto* done =
                    reinterpret_cast<const _URB_SELECT_CONFIGURATION*>(last.urb.data());
                if (last.completions == 1 && USBD_SUCCESS(done->Hdr.Status)) {
                    pipes.clear();
                    for (ULONG i = 0; i < done->Interface.NumberOfPipes && i < 5; ++i)
                        pipes.push_back(done->Interface.Pipes[i].PipeHandle);
                }
                break;
            }
            case 1: {
                const USHORT function =
                    kControlFunctions[in.U8() % (sizeof kControlFunctions / sizeof(USHORT))];
                const uint8_t flags = in.U8();
                s->urb.assign(sizeof(_URB_CONTROL_REQUEST), 0);
                auto* c = reinterpret_cast<_URB_CONTROL_REQUEST*>(s->urb.data());
                c->TransferFlags = flags & 3u;
                c->Request = in.U8();
                c->Value = in.U16();
                c->Index = in.U16();
                const uint16_t length = in.U16() % 5001;
                header(s->urb, function, in.U8());
                s->buffer.assign(length, 0);
                c->TransferBuffer = length ? s->buffer.data() : nullptr;
                c->TransferBufferLength = length;
                send(std::move(s));
                break;
            }
            case 2: {
                s->urb.assign(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 0);
                auto* b = reinterpret_cast<_URB_BULK_OR_INTERRUPT_TRANSFER*>(s->urb.data());
                b->PipeHandle = pipe(in.U8());
                const uint8_t length = in.U8() % 17;
                s->buffer.assign(length, 0);
                b->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
                b->TransferBuffer = length ? s->buffer.data() : nullptr;
                b->TransferBufferLength = length;
                header(s->urb, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0);
                send(std::move(s));
                break;
            }
            case 3: {
                const USBD_PIPE_HANDLE handle = pipe(in.U8());
                const ULONG packets = in.U8() + in.U8() % 45;  // up to 299
                const uint8_t flags = in.U8();
                const auto offset = static_cast<int16_t>(in.U16());
                const uint8_t packetSize = in.U8() % 100;
                s->urb.assign(GetIsoUrbSize(packets), 0);
                auto* u = reinterpret_cast<_URB_ISOCH_TRANSFER*>(s->urb.data());
                u->PipeHandle = handle;
                u->TransferFlags = flags & 7u;
                u->StartFrame = bus.CurrentFrame() + static_cast<uint32_t>(offset);
                u->NumberOfPackets = packets;
                s->buffer.assign(static_cast<size_t>(packets) * packetSize + 1, 0);
                u->TransferBuffer = s->buffer.data();
                u->TransferBufferLength = static_cast<ULONG>(s->buffer.size());
                for (ULONG i = 0; i < packets; ++i) {
                    const auto nudge = static_cast<int8_t>(in.U8());
                    u->IsoPacket[i].Offset = static_cast<ULONG>(i * packetSize + nudge);
                    u->IsoPacket[i].Length = packetSize;
                }
                header(s->urb, URB_FUNCTION_ISOCH_TRANSFER, flags >> 3);
                send(std::move(s));
                break;
            }
            case 4:
            case 5: {
                const bool abort = data[in.at - 1] % 8 == 4;
                s->urb.assign(sizeof(_URB_PIPE_REQUEST), 0);
                reinterpret_cast<_URB_PIPE_REQUEST*>(s->urb.data())->PipeHandle = pipe(in.U8());
                header(s->urb, abort ? URB_FUNCTION_ABORT_PIPE : URB_FUNCTION_RESET_PIPE, 0);
                send(std::move(s));
                break;
            }
            case 6:
                s->urb.assign(sizeof(_URB_FRAME_NUMBER), 0);
                header(s->urb, URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, 0);
                send(std::move(s));
                break;
            default:
                for (int n = in.U8() % 8 + 1; n > 0; --n) bus.RunFrame();
                break;
        }
    }
    bus.RunFrame();
    bus.Unplug(port);
    mirel::kernel::PnpWaitIdle();
    bus.StopCapture();
    for (const auto& s : sent) {
        MIREL_FUZZ_CHECK(s->completions == 1);
        IoFreeIrp(s->irp);
    }
    return 0;
}
