// The language file jxvoip.lng as the programs read it: the input is the
// file's bytes, read by CLanguageTable::ReadLngFile; then every text of the
// monitor's table is asked for. Properties: an empty file is refused, any
// other is read; a text reported as translated differs from its English one.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "common/language_table.h"
#include "common/language_tables.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        mirel::fuzz::UsePrivateEnvironment();
        return mirel::fuzz::PrivateDir() + "/jxvoip.lng";
    }();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    CLanguageTable table(kMonitorLanguageTable);
    const bool read = table.ReadLngFile(path.c_str());
    MIREL_FUZZ_CHECK(read == (size > 0));
    for (const LanguageTableRow& row : kMonitorLanguageTable) {
        char text[64];
        std::memset(text, 0x55, sizeof text);
        const BOOL translated = table.GetString(row.id, text, sizeof text);
        if (std::memchr(text, '\0', sizeof text) != nullptr && translated) {
            MIREL_FUZZ_CHECK(std::strcmp(text, row.text) != 0);
        }
    }
    return 0;
}
