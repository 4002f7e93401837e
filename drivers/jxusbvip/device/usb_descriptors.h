// Repairs of the adapter's configuration descriptor before the
// configuration is selected.
#pragma once

#include "platform/usb/usb.h"

// Walks count endpoint descriptors from first (the descriptors right behind
// an interface descriptor): keeps only the transfer-type bits of each
// bmAttributes and gives an interrupt endpoint of 3 bytes its 4. The walk
// stays inside the configuration's wTotalLength and the bytes read, skips
// other descriptors, and ends with a trace at a length of 0 or one that runs
// past the end. Returns the endpoint descriptors seen.
ULONG PatchEndpoints(USB_CONFIGURATION_DESCRIPTOR* configuration, ULONG bytesRead, PVOID first,
                     ULONG count);

// Trace dumps of the descriptors, one "name = 0x..." line per field, through
// the driver channel when gate's level is 0 or more.
class cTraceChannel;
void DumpDeviceDescriptor(cTraceChannel& gate, const USB_DEVICE_DESCRIPTOR* d);
void DumpConfiguration(cTraceChannel& gate, const USB_CONFIGURATION_DESCRIPTOR* c);
void DumpInterface(cTraceChannel& gate, const USB_INTERFACE_DESCRIPTOR* i);
