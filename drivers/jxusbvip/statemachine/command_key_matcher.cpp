/*
 * Matches a stream of keys against many sequences at once by keeping separate progress in each
 * list record. ProcessKey drops progress that is too old, then advances or clears each enabled
 * record, and ClearProgress is the shared way back to the start. A completion normally clears the
 * whole list, so one key reports one command. The matcher owns its records until RemoveAll deletes
 * them. List and progress change without a lock, so calls must not overlap.
 */
#include "drivers/jxusbvip/statemachine/command_key_matcher.h"

#include <algorithm>
#include <cstring>

// Without a clock the default interval is forced to 0, so InterKeyTimeOut() reports that no
// time-out applies.
CommandKeyMatcher::CommandKeyMatcher(Clock clock, ULONG interKeyTimeOutMs, ULONG resetAllOnMatch)
    : clock_(clock),
      interKeyTimeOut_(clock != nullptr ? interKeyTimeOutMs : 0),
      resetAllOnMatch_(resetAllOnMatch) {}

CommandKeyMatcher::~CommandKeyMatcher() {
    RemoveAll();
}

KeySequence* CommandKeyMatcher::Find(ULONG id) const {
    for (KeySequence* s = head_; s != nullptr; s = s->next) {
        if (s->id == id) return s;
    }
    return nullptr;
}

void CommandKeyMatcher::ClearProgress(KeySequence* s) {
    s->position = 0;
    s->matchedCount = 0;
    // Only the first byte is cleared; matchedCount says how much of the array counts.
    s->matched[0] = 0;
    s->lastKeyTime = 0;
}

void CommandKeyMatcher::ApplyTimeOut(KeySequence* s, int64_t now) const {
    if (clock_ == nullptr) return;
    if (s->timeOut == kNoTimeOut) return;
    const int64_t limit = s->timeOut != 0 ? s->timeOut : static_cast<int64_t>(interKeyTimeOut_);
    // The limit is inclusive and runs from the last matched key, not from the start of the
    // sequence. With a timeOut of 200 and a key at 1000, progress survives at 1199 and is gone at
    // 1200. Clearing a record that has not started changes nothing.
    if (limit != 0 && now - s->lastKeyTime >= limit) ClearProgress(s);
}

void CommandKeyMatcher::Record(KeySequence* s, char key, int64_t now) {
    s->lastKeyTime = now;
    if (s->matchedCount < KeySequence::kMaxMatched) s->matched[s->matchedCount] = key;
    ++s->matchedCount;
    ++s->position;
}

ULONG CommandKeyMatcher::AddSequence(const char* keys, ULONG length, ULONG id, ULONG keepExisting,
                                     ULONG deferredStart, LONG timeOut) {
    if (keys == nullptr || id == 0 || length == 0) return 0;
    KeySequence* s = Find(id);
    // Returns before any field is touched, so a disabled sequence stays disabled.
    if (s != nullptr && keepExisting) return 1;
    if (s == nullptr) {
        s = new KeySequence{};
        if (s == nullptr) return 0;
        s->id = id;
        s->next = head_;
        head_ = s;
    }
    s->enabled = 1;
    s->length = std::min<ULONG>(length, KeySequence::kMaxKeys);
    // Wipes what a longer earlier sequence under this id may have left behind the new keys.
    std::memset(s->keys, 0, sizeof(s->keys));
    std::memcpy(s->keys, keys, s->length);
    s->deferredStart = deferredStart;
    s->timeOut = timeOut;
    ClearProgress(s);
    return 1;
}

ULONG CommandKeyMatcher::LoadSequences(const KeySequenceRow* table, ULONG count) {
    ResetAll();
    if (table == nullptr) return count == 0 ? 1 : 0;
    ULONG ok = 1;
    for (ULONG i = 0; i < count; ++i) {
        const char* keys = table[i].keys;
        const ULONG length = keys != nullptr ? static_cast<ULONG>(std::strlen(keys)) : 0;
        // A refused row makes the result 0, but the rows after it are still added. A row with null
        // keys arrives here with length 0 and is refused.
        if (!AddSequence(keys, length, table[i].id, table[i].keepExisting, 0, 0)) ok = 0;
    }
    return ok;
}

ULONG CommandKeyMatcher::DisableSequence(ULONG id) {
    KeySequence* s = Find(id);
    if (s == nullptr) return 0;
    s->enabled = 0;
    ClearProgress(s);
    return 1;
}

ULONG CommandKeyMatcher::ProcessKey(char key, ULONG* partialId, ULONG* partialLength,
                                    char* matchedKeys, ULONG* matchedCount) {
    const int64_t now = clock_ != nullptr ? clock_() : 0;
    ULONG completedId = 0;
    ULONG completedCount = 0;
    // A copy is needed because complete() clears the record before the keys are handed to the
    // caller.
    char completed[KeySequence::kMaxMatched];
    const KeySequence* longest = nullptr;
    bool continuedOne = false;  // the key continued a sequence that had progress
    bool deferredMayStart = false;

    // Finishes s when the key completed it; true when the pass must stop.
    auto complete = [&](KeySequence* s) {
        if (s->position != s->length) return false;
        completedId = s->id;
        completedCount = s->matchedCount;
        std::memcpy(completed, s->matched, std::min(s->matchedCount, KeySequence::kMaxMatched));
        ClearProgress(s);
        longest = nullptr;
        // When the other sequences are kept, the pass goes on, and a later completion in list
        // order replaces this one in the result.
        if (!resetAllOnMatch_) return false;
        ResetAll();
        return true;
    };
    auto keepLongest = [&](const KeySequence* s) {
        if (completedId == 0 && s->matchedCount > 0 &&
            (longest == nullptr || s->matchedCount > longest->matchedCount)) {
            longest = s;
        }
    };

    for (KeySequence* s = head_; s != nullptr; s = s->next) {
        if (!s->enabled) continue;
        // Must come before the comparison, so that a late key is judged against the first key of
        // the sequence. For "#1", a late '1' meets '#' and matches nothing.
        ApplyTimeOut(s, now);
        if (s->position >= s->length || s->keys[s->position] != key) {
            ClearProgress(s);
            continue;
        }
        const bool inProgress = s->matchedCount != 0;
        if (!inProgress && s->deferredStart) {
            // Whether it may start depends on records further down the list, so the decision waits
            // for the second pass.
            deferredMayStart = true;
            continue;
        }
        if (inProgress) continuedOne = true;
        Record(s, key, now);
        if (complete(s)) break;
        keepLongest(s);
    }

    // With "#1" and a deferred "1", the '1' after '#' completes "#1" and this pass is skipped; a
    // '1' on its own starts here.
    if (completedId == 0 && !continuedOne && deferredMayStart) {
        for (KeySequence* s = head_; s != nullptr; s = s->next) {
            if (!s->enabled || s->matchedCount != 0 || !s->deferredStart || s->keys[0] != key) {
                continue;
            }
            Record(s, key, now);
            if (complete(s)) break;
            keepLongest(s);
        }
    }

    if (partialId != nullptr) *partialId = longest != nullptr ? longest->id : 0;
    if (partialLength != nullptr) *partialLength = longest != nullptr ? longest->matchedCount : 0;
    if (matchedCount != nullptr) {
        const ULONG room = *matchedCount;
        ULONG copied = 0;
        if (completedId != 0 && matchedKeys != nullptr) {
            copied = std::min({room, completedCount, KeySequence::kMaxMatched});
            std::memcpy(matchedKeys, completed, copied);
        }
        // The terminator is left out when the keys fill the room: two keys into room for one give
        // one key and no zero.
        if (matchedKeys != nullptr && copied < room) matchedKeys[copied] = 0;
        *matchedCount = copied;
    }
    return completedId;
}

void CommandKeyMatcher::GetLongestPartial(ULONG* id, ULONG* length) {
    const int64_t now = clock_ != nullptr ? clock_() : 0;
    const KeySequence* longest = nullptr;
    for (KeySequence* s = head_; s != nullptr; s = s->next) {
        // Expired progress is really cleared, so this query can change what the next key matches.
        ApplyTimeOut(s, now);
        if (!s->enabled || s->matchedCount == 0) continue;
        if (longest == nullptr || s->matchedCount > longest->matchedCount) longest = s;
    }
    if (id != nullptr) *id = longest != nullptr ? longest->id : 0;
    if (length != nullptr) *length = longest != nullptr ? longest->matchedCount : 0;
}

ULONG CommandKeyMatcher::GetSequenceKeys(ULONG id, char* buffer, ULONG max) {
    const KeySequence* s = Find(id);
    if (s == nullptr || buffer == nullptr) return 0;
    const ULONG n = std::min(s->length, max);
    std::memcpy(buffer, s->keys, n);
    return n;
}

void CommandKeyMatcher::ResetAll() {
    for (KeySequence* s = head_; s != nullptr; s = s->next) ClearProgress(s);
}

void CommandKeyMatcher::RemoveAll() {
    while (head_ != nullptr) {
        KeySequence* next = head_->next;
        delete head_;
        head_ = next;
    }
}
