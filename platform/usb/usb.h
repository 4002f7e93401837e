// The USB bus driver interface, as function drivers see it: descriptors,
// URBs (the request blocks sent down in IRP_MJ_INTERNAL_DEVICE_CONTROL with
// IOCTL_INTERNAL_USB_SUBMIT_URB, the URB in Parameters.Others.Argument1), the
// bus's status codes and the other internal requests of a USB device.
//
// Structures are native (64-bit pointers); allocate URBs with the sizes given
// here (sizeof, GetIsoUrbSize), not with the 32-bit sizes of another
// platform. Descriptors are the bytes the device sends, packed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/ntdef.h"

using USBD_STATUS = LONG;
using USBD_PIPE_HANDLE = PVOID;
using USBD_CONFIGURATION_HANDLE = PVOID;
using USBD_INTERFACE_HANDLE = PVOID;

// ---- Bus status codes (URB Header.Status) ---------------------------------
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0x00000000;
constexpr USBD_STATUS USBD_STATUS_PENDING = 0x40000000;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = static_cast<USBD_STATUS>(0xC0000004);
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = static_cast<USBD_STATUS>(0xC0000005);
constexpr USBD_STATUS USBD_STATUS_DATA_OVERRUN = static_cast<USBD_STATUS>(0xC0000008);
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = static_cast<USBD_STATUS>(0xC000000C);
constexpr USBD_STATUS USBD_STATUS_BUFFER_UNDERRUN = static_cast<USBD_STATUS>(0xC000000D);
constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED_ALT = static_cast<USBD_STATUS>(0xC000000E);
constexpr USBD_STATUS USBD_STATUS_NOT_ACCESSED = static_cast<USBD_STATUS>(0xC000000F);
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_LATE = static_cast<USBD_STATUS>(0xC000000F);
constexpr USBD_STATUS USBD_STATUS_INVALID_URB_FUNCTION = static_cast<USBD_STATUS>(0x80000200);
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = static_cast<USBD_STATUS>(0x80000300);
constexpr USBD_STATUS USBD_STATUS_INVALID_PIPE_HANDLE = static_cast<USBD_STATUS>(0x80000600);
constexpr USBD_STATUS USBD_STATUS_BAD_START_FRAME = static_cast<USBD_STATUS>(0xC0000A00);
constexpr USBD_STATUS USBD_STATUS_ISOCH_REQUEST_FAILED = static_cast<USBD_STATUS>(0xC0000B00);
constexpr USBD_STATUS USBD_STATUS_CANCELED = static_cast<USBD_STATUS>(0xC0010000);
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = static_cast<USBD_STATUS>(0xC0007000);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_OWNED = static_cast<USBD_STATUS>(0xC0003000);
constexpr USBD_STATUS USBD_STATUS_FRAME_CONTROL_NOT_OWNED = static_cast<USBD_STATUS>(0xC0004000);
// A packet of an isochronous URB that the bus dropped on purpose (a fault
// injected by a test).
constexpr USBD_STATUS USBD_STATUS_XACT_ERROR = static_cast<USBD_STATUS>(0xC0000011);

constexpr bool USBD_SUCCESS(USBD_STATUS s) {
    return s >= 0;
}

// ---- Internal device-control codes of a USB device ------------------------
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x00220007;
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x00220013;
constexpr ULONG IOCTL_INTERNAL_USB_CYCLE_PORT = 0x0022001F;
constexpr ULONG IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME = 0x00220424;

// IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME's answer (Argument1, length in
// Argument2): the controller's device name, NUL-terminated.
struct USB_HUB_NAME {
    ULONG ActualLength;  // bytes of the whole answer the name needs
    WCHAR HubName[1];
};

// ---- Descriptors (packed, as the device sends them) -----------------------
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

#pragma pack(push, 1)
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

constexpr UCHAR USB_ENDPOINT_DIRECTION_MASK = 0x80;
constexpr UCHAR USB_ENDPOINT_TYPE_MASK = 0x03;
constexpr UCHAR USB_ENDPOINT_TYPE_CONTROL = 0;
constexpr UCHAR USB_ENDPOINT_TYPE_ISOCHRONOUS = 1;
constexpr UCHAR USB_ENDPOINT_TYPE_BULK = 2;
constexpr UCHAR USB_ENDPOINT_TYPE_INTERRUPT = 3;
constexpr bool USB_ENDPOINT_DIRECTION_IN(UCHAR address) {
    return (address & USB_ENDPOINT_DIRECTION_MASK) != 0;
}

// ---- Standard requests -----------------------------------------------------
constexpr UCHAR USB_REQUEST_GET_STATUS = 0x00;
constexpr UCHAR USB_REQUEST_CLEAR_FEATURE = 0x01;
constexpr UCHAR USB_REQUEST_SET_FEATURE = 0x03;
constexpr UCHAR USB_REQUEST_GET_DESCRIPTOR = 0x06;
constexpr UCHAR USB_REQUEST_SET_CONFIGURATION = 0x09;
constexpr UCHAR USB_REQUEST_SET_INTERFACE = 0x0B;
constexpr USHORT USB_FEATURE_ENDPOINT_STALL = 0x0000;
constexpr USHORT USB_FEATURE_REMOTE_WAKEUP = 0x0001;

// A control request's setup stage, as it crosses the bus (8 bytes).
#pragma pack(push, 1)
struct USB_SETUP_PACKET {
    UCHAR bmRequestType;  // bit 7 direction (1 = in), bits 5-6 type, bits 0-4 recipient
    UCHAR bRequest;
    USHORT wValue;
    USHORT wIndex;
    USHORT wLength;
};
#pragma pack(pop)
static_assert(sizeof(USB_SETUP_PACKET) == 8);

// ---- URB functions --------------------------------------------------------
constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_SELECT_INTERFACE = 0x0001;
constexpr USHORT URB_FUNCTION_ABORT_PIPE = 0x0002;
constexpr USHORT URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL = 0x0003;
constexpr USHORT URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL = 0x0004;
constexpr USHORT URB_FUNCTION_GET_FRAME_LENGTH = 0x0005;
constexpr USHORT URB_FUNCTION_SET_FRAME_LENGTH = 0x0006;
constexpr USHORT URB_FUNCTION_GET_CURRENT_FRAME_NUMBER = 0x0007;
constexpr USHORT URB_FUNCTION_CONTROL_TRANSFER = 0x0008;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_DEVICE = 0x000D;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_INTERFACE = 0x000E;
constexpr USHORT URB_FUNCTION_SET_FEATURE_TO_ENDPOINT = 0x000F;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE = 0x0010;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE = 0x0011;
constexpr USHORT URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT = 0x0012;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_DEVICE = 0x0013;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_INTERFACE = 0x0014;
constexpr USHORT URB_FUNCTION_GET_STATUS_FROM_ENDPOINT = 0x0015;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_CLASS_DEVICE = 0x001A;
constexpr USHORT URB_FUNCTION_CLASS_INTERFACE = 0x001B;
constexpr USHORT URB_FUNCTION_CLASS_ENDPOINT = 0x001C;
constexpr USHORT URB_FUNCTION_RESET_PIPE = 0x001E;

// TransferFlags.
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 0x00000001;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 0x00000002;
constexpr ULONG USBD_START_ISO_TRANSFER_ASAP = 0x00000004;

// The longest isochronous URB the bus takes, in packets.
constexpr ULONG USBD_MAX_ISO_PACKETS = 255;
// The farthest ahead of the current frame an isochronous start may lie.
constexpr ULONG USBD_ISO_START_FRAME_RANGE = 1024;

struct _URB_HEADER {
    USHORT Length;  // bytes of the whole URB
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

enum USBD_PIPE_TYPE {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3
};

struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;  // filled by the bus at selection
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
};

struct USBD_INTERFACE_INFORMATION {
    USHORT Length;  // GetInterfaceInformationSize(NumberOfPipes)
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;  // filled by the bus at selection
    USBD_PIPE_INFORMATION Pipes[1];
};
constexpr USHORT GetInterfaceInformationSize(ULONG pipes) {
    return static_cast<USHORT>(offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                               (pipes ? pipes : 1) * sizeof(USBD_PIPE_INFORMATION));
}

// SELECT_CONFIGURATION: a configuration descriptor and, behind this record,
// one USBD_INTERFACE_INFORMATION per interface to configure (each of its own
// Length), naming interface number and alternate setting. No descriptor
// unconfigures the device.
struct _URB_SELECT_CONFIGURATION {
    _URB_HEADER Hdr;
    USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;  // first of bNumInterfaces
};

struct _URB_SELECT_INTERFACE {
    _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {  // ABORT_PIPE, RESET_PIPE
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_FRAME_NUMBER {
    _URB_HEADER Hdr;
    ULONG FrameNumber;
};

// The frame length in full-speed bit times (12000 nominal, 11936 to 12063).
// One device at a time may change it: it takes the control first
// (TAKE_/RELEASE_FRAME_LENGTH_CONTROL, a bare header); SET moves it by
// FrameLengthDelta (-1 or +1). GET answers it and the frame from which it
// may be changed.
constexpr ULONG USB_FRAME_LENGTH_NOMINAL = 12000;
constexpr ULONG USB_FRAME_LENGTH_MIN = 11936;
constexpr ULONG USB_FRAME_LENGTH_MAX = 12063;
struct _URB_FRAME_LENGTH_CONTROL {
    _URB_HEADER Hdr;
};
struct _URB_GET_FRAME_LENGTH {
    _URB_HEADER Hdr;
    ULONG FrameLength;
    ULONG FrameNumber;
};
struct _URB_SET_FRAME_LENGTH {
    _URB_HEADER Hdr;
    LONG FrameLengthDelta;
};

// Descriptor, status, feature, vendor and class requests (everything that
// runs on the default pipe). For vendor and class requests the bus forms
// bmRequestType from the function, the direction flag and
// RequestTypeReservedBits; for the others it is implied by the function.
struct _URB_CONTROL_REQUEST {
    _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;  // in: buffer size; out: bytes moved
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;  // bRequest (vendor/class)
    USHORT Value;   // wValue; for descriptors: index in the low byte, type in the high
    USHORT Index;   // wIndex; language id for string descriptors
    USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
};

struct USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;  // into TransferBuffer
    ULONG Length;  // in: ignored for OUT (the bus uses the distance to the next offset); out: bytes
                   // received
    USBD_STATUS Status;
};

struct _URB_ISOCH_TRANSFER {
    _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PVOID TransferBufferMDL;
    ULONG StartFrame;  // in unless ASAP; out: the frame the first packet went in
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};
constexpr ULONG GetIsoUrbSize(ULONG packets) {
    return static_cast<ULONG>(offsetof(_URB_ISOCH_TRANSFER, IsoPacket) +
                              (packets ? packets : 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR));
}

union URB {
    _URB_HEADER UrbHeader;
    _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    _URB_SELECT_INTERFACE UrbSelectInterface;
    _URB_PIPE_REQUEST UrbPipeRequest;
    _URB_FRAME_NUMBER UrbGetCurrentFrameNumber;
    _URB_FRAME_LENGTH_CONTROL UrbFrameLengthControl;
    _URB_GET_FRAME_LENGTH UrbGetFrameLength;
    _URB_SET_FRAME_LENGTH UrbSetFrameLength;
    _URB_CONTROL_REQUEST UrbControlRequest;
    _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
    _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
};
using PURB = URB*;

// Finds, from start_position inside the configuration descriptor, the next
// interface descriptor matching the criteria (-1: any); nullptr when none.
PVOID USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* configuration,
                                          PVOID start_position, LONG interface_number,
                                          LONG alternate_setting, LONG interface_class,
                                          LONG interface_sub_class, LONG interface_protocol);
