/*
 * Feeds hand-built record streams to RecordDump::Take and compares what lands in two stdio files:
 * printed TRACE lines in one, raw record bytes in the other. Append builds a stream through the
 * protocol's own header encoder, and Contents reads a file back after the dump has written it. The
 * first test covers streams that end in the middle of a record, the second a raw file whose writes
 * fail.
 */
#include "tools/mirel-recagent/record_dump.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/rec_agent.h"

namespace {

void Append(std::vector<uint8_t>& out, const char* name, const std::string& data) {
    RecAgentRecordHeader h{};
    mirel::protocol::RecAgentSetName(h, name);
    h.DataLength = static_cast<uint32_t>(data.size());
    uint8_t stored[mirel::protocol::kRecAgentHeaderSize];
    mirel::protocol::RecAgentHeaderEncode(h, stored);
    out.insert(out.end(), stored, stored + sizeof stored);
    out.insert(out.end(), data.begin(), data.end());
}

std::string Contents(std::FILE* f) {
    // Between writing and reading on one stream C requires a flush or a reposition; rewind then
    // starts the read at the first byte.
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    return s;
}

TEST(RecordDump, TraceLinesAndWholeRecordsOnly) {
    std::vector<uint8_t> read;
    Append(read, "TRACE", "AUDIO: Format: 48000\n");
    Append(read, "VCLOG", std::string(192, '\x01'));
    Append(read, "TRACE", "no newline");
    Append(read, "TRACEX", "other channel");  // a longer name is not TRACE
    // The count Take must return in each case: a fifth record that is cut adds nothing to it.
    const size_t whole = read.size();

    struct Case {
        const char* what;
        size_t cut;  // bytes of a fourth record's header or data left at the end
    };
    for (const Case& c : {Case{"whole", 0}, Case{"cut header", 20}, Case{"cut data", 45}}) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = read;
        if (c.cut > 0) {
            std::vector<uint8_t> next;
            Append(next, "TRACE", "lost text");
            bytes.insert(bytes.end(), next.begin(), next.begin() + static_cast<long>(c.cut));
        }
        std::FILE* trace = std::tmpfile();
        std::FILE* raw = std::tmpfile();
        ASSERT_NE(trace, nullptr);
        ASSERT_NE(raw, nullptr);
        mirel::recagent::RecordDump dump(trace, raw);
        EXPECT_EQ(dump.Take(bytes.data(), bytes.size()), whole);
        EXPECT_EQ(dump.Records(), 4u);
        // VCLOG and TRACEX leave no line here, though Records counts them. Text that ends in a
        // newline gets no second one, and text without one is given it.
        EXPECT_EQ(Contents(trace), "TRACE AUDIO: Format: 48000\nTRACE no newline\n");
        EXPECT_EQ(Contents(raw), std::string(read.begin(), read.end()));
        std::fclose(trace);
        std::fclose(raw);
    }
}

// A raw file that stops taking records (a full disk) is said with the
// system's reason and written no more; the records are still counted and
// their TRACE lines printed.
TEST(RecordDump, ARawFileThatTakesNothingIsWrittenNoMore) {
    std::vector<uint8_t> read;
    Append(read, "TRACE", "first");
    std::FILE* trace = std::tmpfile();
    std::FILE* raw = std::fopen("/dev/full", "wb");
    ASSERT_NE(trace, nullptr);
    ASSERT_NE(raw, nullptr);
    // Unbuffered, so the write fails inside Take with ENOSPC; with a buffer this short record
    // would fit in memory and the error would come only at a later flush.
    std::setvbuf(raw, nullptr, _IONBF, 0);
    mirel::recagent::RecordDump dump(trace, raw);
    dump.Take(read.data(), read.size());
    EXPECT_FALSE(dump.RawOk());
    EXPECT_EQ(dump.RawErrno(), ENOSPC);
    dump.Take(read.data(), read.size());
    EXPECT_EQ(dump.RawErrno(), ENOSPC);
    EXPECT_EQ(dump.RawBytes(), 0u);
    EXPECT_EQ(dump.Records(), 2u);
    EXPECT_EQ(Contents(trace), "TRACE first\nTRACE first\n");
    std::fclose(trace);
    std::fclose(raw);
}

}  // namespace
