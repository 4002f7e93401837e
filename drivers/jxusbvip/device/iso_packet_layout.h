// The packet sizes of an isochronous output block of one USB frame per
// packet: a basic size for every packet and, when the block's bytes do not
// divide evenly among its packets, a pattern of extra bytes repeating every
// five packets (at 9600 samples a second, 40 packets of 768 bytes:
// 20, 20, 20, 18, 18). Packet sizes stay even (whole 16-bit samples).
#pragma once

#include "drivers/jxusbvip/base/osdep.h"
#include "drivers/jxusbvip/base/trace.h"

struct IsoPacketLayout {
    // The most packets an output block may have.
    static constexpr ULONG kMaxPackets = 64;

    ULONG Base = 0;     // the basic packet size
    ULONG Average = 0;  // the average packet size (whole bytes)
    ULONG Period = 0;   // 0: every packet is Base bytes; 5: Delta repeats
    LONG Delta[5] = {};

    // Lays out bufferSize bytes in packets packets (fewer than kMaxPackets);
    // traces the result on trace at level 1. False (and a layout of 0) when
    // no layout of whole samples exists.
    bool Compute(ULONG bufferSize, ULONG packets, cTraceChannel& trace);
    ULONG Size(ULONG i) const {
        return Period == 0 ? Base : static_cast<ULONG>(static_cast<LONG>(Base) + Delta[i % 5]);
    }
};
