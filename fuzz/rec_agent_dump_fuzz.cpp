// What one read of a recorder agent client returned, as mirel-recagent takes
// it apart: the whole input is the read's bytes. Properties: the whole
// records taken are a prefix of the input, the raw file holds exactly them,
// and taking the raw file again finds the same records and nothing left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tools/mirel-recagent/record_dump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::FILE* raw = std::tmpfile();
    std::FILE* trace = std::fopen("/dev/null", "w");
    if (raw == nullptr || trace == nullptr) std::abort();
    mirel::recagent::RecordDump dump(trace, raw);
    const size_t whole = dump.Take(data, size);
    MIREL_FUZZ_CHECK(whole <= size);
    MIREL_FUZZ_CHECK(dump.Bytes() == whole);
    std::fflush(raw);
    std::rewind(raw);
    std::vector<uint8_t> written(whole + 1);
    MIREL_FUZZ_CHECK(std::fread(written.data(), 1, written.size(), raw) == whole);
    written.resize(whole);
    MIREL_FUZZ_CHECK(std::equal(written.begin(), written.end(), data));
    mirel::recagent::RecordDump again(nullptr, nullptr);
    MIREL_FUZZ_CHECK(again.Take(written.data(), written.size()) == whole);
    MIREL_FUZZ_CHECK(again.Records() == dump.Records());
    std::fclose(raw);
    std::fclose(trace);
    return 0;
}
