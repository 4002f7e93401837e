// CommandKeyMatcher: watches the keys dialled on the telephone and reports
// when one of the registered command key sequences ("#1", "##", ...) has been
// typed. It also tells how far the longest unfinished sequence has come, so
// that the caller can hold those keys back and send them on later when the
// sequence breaks or times out.
//
// Sequences live in a singly linked list, newest first; each record comes
// from the driver pool when its id is first registered. Everything else works
// in place: processing a key never allocates.
#pragma once

#include <cstdint>

#include "drivers/jxusbvip/base/osdep.h"
#include "platform/kernel/ntdef.h"

// One registered command.
struct KeySequence : SDPoolObject {
    static constexpr ULONG kMaxKeys = 32;
    static constexpr ULONG kMaxMatched = 64;

    KeySequence* next;
    ULONG id;             // command id, non-zero, unique in the list
    ULONG enabled;        // 0: skipped, never matches
    char keys[kMaxKeys];  // the sequence
    ULONG length;         // 1-32
    ULONG deferredStart;  // may only start on a key that continues no other sequence
    LONG timeOut;         // ms between keys: 0 the matcher's default, -1 none
    ULONG position;       // index of the next expected key
    ULONG matchedCount;   // keys matched so far
    char matched[kMaxMatched];
    int64_t lastKeyTime;  // clock value of the last matched key
};

// One row of a table of sequences.
struct KeySequenceRow {
    const char* keys;
    ULONG id;
    ULONG keepExisting;  // 1: a sequence already registered under id stays as it is
};

// The state machine's built-in command table ("*" send, "##" switch, "#1"
// hold, "#2" conference, "#3" hold VoIP only, "#7"/"#8" recorder, "#9" reminder).
extern const KeySequenceRow kBuiltInKeySequences[];
extern const ULONG kBuiltInKeySequenceCount;

class CommandKeyMatcher {
  public:
    using Clock = int64_t (*)();
    static constexpr LONG kNoTimeOut = -1;

    // Without a clock no time-out applies.
    explicit CommandKeyMatcher(Clock clock = nullptr, ULONG interKeyTimeOutMs = 1000,
                               ULONG resetAllOnMatch = 1);
    ~CommandKeyMatcher();
    CommandKeyMatcher(const CommandKeyMatcher&) = delete;
    CommandKeyMatcher& operator=(const CommandKeyMatcher&) = delete;

    // Registers keys[0..length) (at most 32 are kept) under id. An existing id
    // is re-initialised (enabled, new keys and options, progress cleared)
    // unless keepExisting; either way 1. A new id goes to the head of the
    // list. 0 when keys is null, id or length is 0, or the pool refuses.
    ULONG AddSequence(const char* keys, ULONG length, ULONG id, ULONG keepExisting,
                      ULONG deferredStart, LONG timeOut);
    // Clears all progress, then adds each row with the length of its text;
    // 1 when every row was added.
    ULONG LoadSequences(const KeySequenceRow* table, ULONG count);
    // Disables a sequence and clears its progress; 0 when the id is unknown.
    ULONG DisableSequence(ULONG id);

    // Feeds one key. Returns the id of the sequence this key completed, or 0.
    // partialId/partialLength receive the longest unfinished match (0 and 0
    // after a completion). On entry *matchedCount is the room in matchedKeys;
    // on return it is the number of keys copied (0 when nothing completed).
    // The keys are followed by a zero character when there is room for it.
    ULONG ProcessKey(char key, ULONG* partialId, ULONG* partialLength, char* matchedKeys,
                     ULONG* matchedCount);
    // Applies the time-outs, then reports the sequence with the most matched
    // keys (the first in list order on a tie); 0 and 0 when none.
    void GetLongestPartial(ULONG* id, ULONG* length);
    // Copies min(length, max) keys of a sequence; returns that count, 0 when unknown.
    ULONG GetSequenceKeys(ULONG id, char* buffer, ULONG max);

    void ResetAll();
    void RemoveAll();

    ULONG InterKeyTimeOut() const { return interKeyTimeOut_; }

  private:
    KeySequence* Find(ULONG id) const;
    static void ClearProgress(KeySequence* s);
    void ApplyTimeOut(KeySequence* s, int64_t now) const;
    static void Record(KeySequence* s, char key, int64_t now);

    Clock clock_;
    ULONG interKeyTimeOut_;
    ULONG resetAllOnMatch_;
    KeySequence* head_ = nullptr;
};
