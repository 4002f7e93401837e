// Registry files as mirel-reg imports them, and the round trip of what was
// imported: import, export every root, import that export into an empty
// store, export again: both exports must be equal. A refused file must leave
// the store as it was (everything or nothing).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "platform/win32/reg_file.h"
#include "platform/winbase/registry_store.h"

using mirel::registry::RegFileError;
using mirel::registry::RootKey;
using mirel::registry::Store;

namespace {

constexpr RootKey kRoots[] = {RootKey::kClassesRoot, RootKey::kCurrentUser, RootKey::kLocalMachine,
                              RootKey::kUsers, RootKey::kCurrentConfig};

Store& TheStore() {
    static Store* store = [] {
        mirel::fuzz::UsePrivateEnvironment();
        Store* s = Store::Default();
        MIREL_FUZZ_CHECK(s != nullptr);
        return s;
    }();
    return *store;
}

// Removes every key and every value below the roots.
void Clear(Store& store) {
    for (RootKey root : kRoots) {
        mirel::registry::KeyId key = 0;
        MIREL_FUZZ_CHECK(store.Root(root, &key) == ERROR_SUCCESS);
        std::u16string name;
        while (store.EnumKey(key, 0, &name) == ERROR_SUCCESS) {
            MIREL_FUZZ_CHECK(store.DeleteTree(key, name) == ERROR_SUCCESS);
        }
        mirel::registry::ValueData value;
        while (store.EnumValue(key, 0, &name, &value) == ERROR_SUCCESS) {
            MIREL_FUZZ_CHECK(store.DeleteValue(key, name) == ERROR_SUCCESS);
        }
    }
}

// Every root exported, one after the other; false when an export refuses.
bool ExportAll(Store& store, std::string* all) {
    all->clear();
    for (RootKey root : kRoots) {
        std::string text;
        RegFileError error;
        if (ExportRegFile(store, mirel::registry::RootKeyName(root), &text, &error) !=
            ERROR_SUCCESS) {
            return false;
        }
        // One header for the whole file.
        if (!all->empty()) text.erase(0, text.find('\n') + 1);
        all->append(text);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Store& store = TheStore();
    Clear(store);
    std::string empty;
    MIREL_FUZZ_CHECK(ExportAll(store, &empty));

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    RegFileError error;
    if (ImportRegFile(store, input, &error) != ERROR_SUCCESS) {
        std::string after;
        MIREL_FUZZ_CHECK(ExportAll(store, &after));
        MIREL_FUZZ_CHECK(after == empty);  // nothing of a refused file stays
        return 0;
    }
    std::string first;
    // A name the text format cannot carry (a line break) is refused by the
    // export; everything it writes must read back.
    if (!ExportAll(store, &first)) return 0;
    Clear(store);
    RegFileError again;
    MIREL_FUZZ_CHECK(ImportRegFile(store, first, &again) == ERROR_SUCCESS);
    std::string second;
    MIREL_FUZZ_CHECK(ExportAll(store, &second));
    MIREL_FUZZ_CHECK(first == second);
    return 0;
}
