// A port of the bus and the device behind it: the device's endpoints with
// their queues of URBs, its queue of control requests, and what one frame
// does on the port. The bus owns the ports and holds its lock whenever it
// calls in here; nothing here locks.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/kernel/device.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/pcap_writer.h"
#include "platform/usb/usb.h"
#include "platform/usb/usb_back_end.h"

namespace mirel::usb {

class UsbBus;

constexpr uint32_t kMaxControlData = 4096;

// The URB an IRP of IOCTL_INTERNAL_USB_SUBMIT_URB carries.
PURB UrbOf(PIRP irp);
// The IRP status that goes with a URB status.
NTSTATUS IrpStatusFor(USBD_STATUS status);
// The capture id the bus gave a URB at its submission.
uint64_t CaptureId(PIRP irp);
void SetCaptureId(PIRP irp, uint64_t id);
// The setup packet of a control URB; false for URBs of other functions.
bool ControlSetup(PURB urb, USB_SETUP_PACKET* setup);
// The frame of an isochronous URB's last packet.
uint32_t LastIsoFrame(PURB urb);

struct Endpoint {
    uint8_t address = 0;
    uint8_t type = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 1;
    std::deque<PIRP> queue;
    uint32_t nextFreeFrame = 0;  // first frame after the last queued iso packet
    uint32_t drop = 0;
};

// The capture record of an interrupt, bulk or iso URB on endpoint e of
// device, as it is submitted (in progress) or completed (status 0): the
// bytes go with the submission of an OUT transfer and with the completion
// of an IN one, as usbmon records them.
PcapWriter::Record TransferRecord(PIRP irp, const Endpoint& e, int device, PcapWriter::Kind kind);

// What one frame hands back to the bus: the URBs and IRPs it completed, in
// the order they completed, the iso frames nobody had a packet for and the
// packets DropPackets lost.
struct FrameOutcome {
    uint32_t frame = 0;
    int64_t timeUs = 0;  // the frame's capture time stamp
    PcapWriter* pcap = nullptr;
    std::vector<PIRP>* done = nullptr;
    uint64_t missedIsoFrames = 0;
    uint64_t droppedPackets = 0;
};

struct Port {
    UsbBus* bus = nullptr;
    int number = 0;
    UsbBackEnd* device = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    bool gone = false;    // unplugged: its URBs fail
    bool absent = false;  // and its completions have ended: no longer in the bus's relations
    bool notResponding = false;
    bool removed = false;  // REMOVE_DEVICE seen
    uint64_t serial = 0;   // tells this port from a later one on the same number
    // The port's URBs taken from its lists whose completions are being
    // delivered outside the bus's lock.
    int delivering = 0;
    uint8_t configuration = 0;
    std::vector<std::unique_ptr<Endpoint>> endpoints;
    std::deque<PIRP> control;
    PIRP waitWake = nullptr;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    std::vector<uint8_t> deviceDescriptor;
    uint16_t vendor = 0, product = 0, revision = 0;

    Endpoint* Find(USBD_PIPE_HANDLE h);
    // The first frame after now in which a queued URB is sure to complete:
    // the next one for a control request or an iso URB whose frames have all
    // passed, else the last frame of the iso URB that ends first; limit when
    // none ends before it. Interrupt and bulk transfers complete whenever the
    // device answers, which no frame is sure of.
    uint32_t NextCompletionFrame(uint32_t now, uint32_t limit) const;
    // One frame of the port: the device's BeginFrame, the control request at
    // the head of the queue, each data endpoint in address order, EndFrame,
    // then a remote wake-up for a pending WAIT_WAKE.
    void RunFrame(FrameOutcome& out);

    // Plug and Play answers of the port's bus device: the IRP's status and
    // information (a pool text or relations list). QueryId and QueryText are
    // false, with nothing written, for a type the bus device does not answer.
    bool QueryId(BUS_QUERY_ID_TYPE type, NTSTATUS* status, ULONG_PTR* info) const;
    bool QueryText(DEVICE_TEXT_TYPE type, NTSTATUS* status, ULONG_PTR* info) const;
    NTSTATUS QueryCapabilities(DEVICE_CAPABILITIES* caps) const;
    NTSTATUS QueryTargetRelation(ULONG_PTR* info) const;

  private:
    void RunControlRequest(FrameOutcome& out);
    USBD_STATUS SelectInterfaces(PURB urb, std::vector<std::unique_ptr<Endpoint>>* fresh,
                                 std::string* why);
    USBD_STATUS ControlTransfer(PURB urb, uint64_t id, FrameOutcome& out);
    void RunInterruptOrBulk(Endpoint& e, FrameOutcome& out);
    void RunIsoPacket(Endpoint& e, FrameOutcome& out);
    void RetirePassedIso(Endpoint& e, FrameOutcome& out);
};

}  // namespace mirel::usb
