/*
 * Tests pool accounting, forced refusals and IRQL limits, the debug print's sink, and the counted
 * strings' compare, append, convert and copy calls. The failure budget and the sink are shared by
 * the process, so the tests that set them use them up or restore them.
 */
#include "platform/kernel/pool.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/kernel/irql.h"
#include "platform/kernel/unicode_string.h"

namespace {

TEST(PoolTest, BlocksAreCountedByTagUntilFreed) {
    constexpr ULONG kTag = PoolTag("Tst1");
    // The first character lands in the lowest byte: 'T' is 0x54 at the bottom and '1' is 0x31 at
    // the top.
    EXPECT_EQ(kTag, 0x31747354u);  // "Tst1" as the debugger shows it
    void* a = ExAllocatePoolWithTag(NonPagedPool, 100, kTag);
    void* b = ExAllocatePoolWithTag(PagedPool, 0, kTag);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(mirel::kernel::PoolBlocksOutstanding(kTag), 2u);
    ExFreePoolWithTag(a, kTag);
    ExFreePool(b);
    EXPECT_EQ(mirel::kernel::PoolBlocksOutstanding(kTag), 0u);
}

TEST(PoolTest, RefusesOnRequestAndPagedPoolAboveApcLevel) {
    // The two refusals below use up the budget whichever allocation call is made, so the third
    // request succeeds.
    mirel::kernel::FailPoolAllocations(2);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst2")), nullptr);
    EXPECT_EQ(ExAllocatePool(NonPagedPool, 8), nullptr);
    void* ok = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst2"));
    EXPECT_NE(ok, nullptr);
    ExFreePool(ok);

    // Declared before the raised level, so the level is restored first when both go out of scope.
    mirel::kernel::IrqlViolationRecorder violations;
    mirel::kernel::ScopedIrql dpc(DISPATCH_LEVEL);
    EXPECT_EQ(ExAllocatePoolWithTag(PagedPool, 8, PoolTag("Tst2")), nullptr);
    void* np = ExAllocatePoolWithTag(NonPagedPool, 8, PoolTag("Tst2"));
    EXPECT_NE(np, nullptr);
    ExFreePool(np);
    // Only the paged request counts: non-paged allocation and freeing are both allowed at
    // DISPATCH_LEVEL.
    EXPECT_EQ(violations.Count(), 1);
}

std::string g_printed;
void Capture(const char* text) {
    g_printed += text;
}

TEST(PoolTest, DbgPrintGoesToTheSink) {
    g_printed.clear();
    auto previous = mirel::kernel::SetDbgPrintSink(Capture);
    DbgPrint("Status %lX, %s\n", 0xC000000Dul, "done");
    mirel::kernel::SetDbgPrintSink(previous);
    EXPECT_EQ(g_printed, "Status C000000D, done\n");
}

TEST(UnicodeStringTest, ComparesCopiesAndAppendsWithinLimits) {
    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, u"\\Device\\BrennoUsb0");
    RtlInitUnicodeString(&b, u"\\DEVICE\\brennousb0");
    // Lengths are in bytes: 18 characters make 36, and MaximumLength adds the terminator for 38.
    EXPECT_EQ(a.Length, 18 * sizeof(WCHAR));
    EXPECT_EQ(a.MaximumLength, 19 * sizeof(WCHAR));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    // The strings first differ at their third character, where 'E' (0x45) sorts before 'e' (0x65).
    EXPECT_LT(RtlCompareUnicodeString(&b, &a, FALSE), 0);

    WCHAR buffer[16];
    UNICODE_STRING s = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"JXUSB"), STATUS_SUCCESS);
    WCHAR digits[8];
    UNICODE_STRING number = {0, sizeof(digits), digits};
    EXPECT_EQ(RtlIntegerToUnicodeString(12, 10, &number), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &number), STATUS_SUCCESS);
    EXPECT_EQ(mirel::kernel::ToUtf8(&s), "JXUSB12");
    // Too long: refused, unchanged.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"0123456789"), STATUS_BUFFER_TOO_SMALL);
    // Seven units in use plus ten more make 17, one over the buffer's 16.
    EXPECT_EQ(mirel::kernel::ToUtf8(&s), "JXUSB12");
    EXPECT_EQ(RtlIntegerToUnicodeString(0xBEEF, 16, &number), STATUS_SUCCESS);
    EXPECT_EQ(mirel::kernel::ToUtf8(&number), "BEEF");
    WCHAR small[3];
    UNICODE_STRING tiny = {0, sizeof(small), small};
    // Three digits would fill the three units with none to spare, and that is expected to be
    // refused.
    EXPECT_EQ(RtlIntegerToUnicodeString(123, 10, &tiny), STATUS_BUFFER_OVERFLOW);
    RtlCopyUnicodeString(&tiny, &a);
    // The copy is cut to what fits: 3 of the 18 characters, 6 bytes.
    EXPECT_EQ(tiny.Length, sizeof(small));
}

}  // namespace
