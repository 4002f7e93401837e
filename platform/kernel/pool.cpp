/*
 * Serves pool blocks from malloc, each behind a header, and keeps the live ones on one list
 * guarded by g_mutex. Allocation links the header and returns the address just past it. Freeing
 * steps back to the header, checks magic and tag, unlinks it and returns the memory. Debug text is
 * formatted here and handed to a replaceable sink.
 */
#include "platform/kernel/pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/kernel/irql.h"
#include "platform/kernel/list_entry.h"

namespace {

constexpr ULONG kLiveMagic = 0x4C4F4F50;  // "POOL"
constexpr ULONG kFreeMagic = 0x45455246;  // "FREE"

// Header in front of every block; keeps the block 16-byte aligned.
struct alignas(16) BlockHeader {
    LIST_ENTRY link;
    SIZE_T size;
    ULONG tag;
    ULONG magic;
};

std::mutex g_mutex;  // guards g_blocks
// An empty list is a head that points to itself, so the list is ready without a setup call.
LIST_ENTRY g_blocks = {&g_blocks, &g_blocks};
std::atomic<ULONG> g_fail_count{0};

void DefaultSink(const char* text) {
    std::fputs(text, stderr);
}
std::atomic<mirel::kernel::DbgPrintSink> g_sink{DefaultSink};

[[noreturn]] void Fatal(const char* what, PVOID block) {
    std::fprintf(stderr, "pool: %s (block %p)\n", what, block);
    std::abort();
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T size, ULONG tag) {
    bool paged = (pool_type & 1) != 0;
    if (!mirel::kernel::CheckIrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL,
                                        "ExAllocatePoolWithTag"))
        return nullptr;
    ULONG fail = g_fail_count.load();
    // Takes one failure from the budget; a lost exchange reloads fail and tries again. With a
    // count of 2, two callers leave the loop with 2 and 1 and get nullptr, the third leaves with 0
    // and allocates.
    while (fail > 0 && !g_fail_count.compare_exchange_weak(fail, fail - 1)) {
    }
    if (fail > 0) return nullptr;
    // A request for 0 bytes still gets one byte behind the header, while h->size records 0.
    auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + (size ? size : 1)));
    if (h == nullptr) return nullptr;
    h->size = size;
    h->tag = tag;
    h->magic = kLiveMagic;
    {
        // The header is filled in before it is linked, because PoolBlocksOutstanding may read the
        // tag from another thread once the lock is free.
        std::lock_guard<std::mutex> lock(g_mutex);
        InsertTailList(&g_blocks, &h->link);
    }
    return h + 1;
}

PVOID ExAllocatePool(POOL_TYPE pool_type, SIZE_T size) {
    return ExAllocatePoolWithTag(pool_type, size, PoolTag("None"));
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
    if (block == nullptr) Fatal("free of a null block", block);
    mirel::kernel::CheckIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
    auto* h = static_cast<BlockHeader*>(block) - 1;
    if (h->magic == kFreeMagic) Fatal("block freed twice", block);
    if (h->magic != kLiveMagic) Fatal("free of a block not from the pool", block);
    // Tag 0 matches any block, which is how ExFreePool frees without knowing the tag.
    if (tag != 0 && h->tag != tag) Fatal("block freed with a tag other than its own", block);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        RemoveEntryList(&h->link);
    }
    h->magic = kFreeMagic;
    std::free(h);
}

void ExFreePool(PVOID block) {
    ExFreePoolWithTag(block, 0);
}

ULONG DbgPrint(PCSTR format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    g_sink.load()(text);
    return STATUS_SUCCESS;
}

namespace mirel::kernel {

ULONG PoolBlocksOutstanding(ULONG tag) {
    std::lock_guard<std::mutex> lock(g_mutex);
    ULONG n = 0;
    for (PLIST_ENTRY e = g_blocks.Flink; e != &g_blocks; e = e->Flink) {
        auto* h = CONTAINING_RECORD(e, BlockHeader, link);
        if (tag == 0 || h->tag == tag) ++n;
    }
    return n;
}

void FailPoolAllocations(ULONG count) {
    g_fail_count.store(count);
}

// Returns the sink it replaces, so that a caller can put it back.
DbgPrintSink SetDbgPrintSink(DbgPrintSink sink) {
    return g_sink.exchange(sink ? sink : DefaultSink);
}

}  // namespace mirel::kernel
