// The telephony settings loader: reads the adapter's settings below its
// software key and hands them to the running state machine one group at a
// time, each group as one call through the wrapper (so the tick, which may
// run between two groups, always sees a group applied as a whole).
//
// Groups, in order: the root (SWVersion, full load only), Config\IVR\Pstn,
// Config\IVR\Voip, Config\IVR, Config\General, then the signal-processing
// groups (Config\EC, Config\ECTester, Config\DebugSig, Config\CallerID,
// Config\SoftOffHook; the partial load reads Config\SoftOffHook first). A
// group whose key cannot be opened, whose path does not fit or whose record
// cannot be allocated is skipped as a whole; a value missing from the
// registry keeps the state machine's value. A text that does not fit its
// field is reported and never handed over as an empty text: the group that
// carries it keeps its previous settings.
//
// Both loads run at PASSIVE_LEVEL.
#pragma once

#include "drivers/jxusbvip/hwcard/hw_card_callbacks.h"
#include "drivers/jxusbvip/hwcard/voip_sm_wrapper.h"
#include "platform/kernel/ntdef.h"

constexpr size_t kSoftwareVersionSize = 64;

// The card's fields that the loader writes.
struct VoipCardRegistryFields {
    char softwareVersion[kSoftwareVersionSize] = "0.0.0";
    ULONG directRing = 1;               // 1: the card drives the ring relay
    ULONG directRingHalfPeriodMs = 20;  // between two ring-relay reversals
};

// The signal-processing groups. Groups EC, ECTester, DebugSig and CallerID
// are all or nothing: one value missing, too long or of the wrong type and
// nothing of the group is handed over. SoftOffHook is always handed over; a
// value missing from it takes the detector's default (0.7, 0.85, 0.87,
// enabled) instead of 0.
enum class VoipSpGroup : ULONG { EC, ECTester, DebugSig, CallerID, SoftOffHook };

// Told after each signal-processing group has been read below root (for
// observers). ringGenFreq is Config\General RingGenFreq as read (0 when
// missing); ecOut, when given, has received the ECParams record whenever it
// was handed to the state machine.
using VoipSpGroupLoader = void (*)(void* context, VoipSpGroup group, PCUNICODE_STRING root,
                                   ULONG ringGenFreq, ECParams* ecOut);

struct VoipSettingsTarget {
    VoIPSMWrapper* wrapper = nullptr;
    cHWCardOperations* card = nullptr;  // PrintSoftwareVersion
    VoipCardRegistryFields* fields = nullptr;
    VoipSpGroupLoader spGroups = nullptr;
    void* spContext = nullptr;
};

// The values the card reads once when it opens, from its Config\General key:
// DisableSwapDetection and EnableCallRecorder into the card's interface (a
// value that cannot be read leaves its field alone).
void ReadVoipCardStartValues(PCUNICODE_STRING generalKey, HWCardInterface* hw);

// The full load (card open, NOTIFY_REGISTRY_CHANGES).
void LoadRegistryVoipParams(const VoipSettingsTarget& target, PCUNICODE_STRING root,
                            ECParams* ecOut);
// The partial load (NOTIFY_PARTIAL_REGISTRY_CHANGES): no SWVersion, and
// Config\SoftOffHook right after Config\General.
void PartialyLoadRegistryVoipParams(const VoipSettingsTarget& target, PCUNICODE_STRING root,
                                    ECParams* ecOut);
