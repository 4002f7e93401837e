// Registry files: the text format of Windows registry files, version 5.00,
// read into the store and written from it.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Example]
//   "Text"="a \"quoted\" word and a \\ backslash"
//   @="the key's unnamed value"
//   "Number"=dword:0000002a
//   "Bytes"=hex:01,02,ff
//   "Path"=hex(2):25,00,41,00,25,00,00,00
//   "List"=hex(7):61,00,00,00,00,00
//   "Gone"=-
//   [-HKEY_LOCAL_MACHINE\Software\Old]
//
// A hex list may go on over several lines, each but the last ending in "\".
// Lines starting with ";" are comments. Files are UTF-8 (with or without a
// byte-order mark) or UTF-16LE with its byte-order mark; written files are
// UTF-8 with "\n" line ends.
#pragma once

#include <string>
#include <string_view>

#include "platform/winbase/registry_store.h"

namespace mirel::registry {

struct RegFileError {
    int line = 0;  // 1-based line of the file; 0 when no line is concerned
    std::string message;
};

// What an import did, line by line of the file.
struct RegFileSummary {
    int keys = 0;           // [key] lines
    int values = 0;         // values set
    int deletedKeys = 0;    // [-key] lines
    int deletedValues = 0;  // "name"=- lines
};

// Reads a whole file and applies it in one transaction: everything or, on
// any error, nothing. Bad input (a malformed line, an unknown type, a
// truncated hex list, a key deeper than 512 levels, ...) is refused with the
// line where it was found. summary, when given, counts what was applied.
DWORD ImportRegFile(Store& store, std::string_view content, RegFileError* error,
                    RegFileSummary* summary = nullptr);

// Writes the key named by path ("HKEY_LOCAL_MACHINE\Software\Example" or with
// an abbreviated root, "HKLM\..."), with its values and all its subkeys.
// Strings that read back exactly as written are written as quoted text,
// 4-byte REG_DWORD values as dword:, everything else as a hex list of its
// exact bytes, so an import of the output restores every value byte for byte.
DWORD ExportRegFile(Store& store, std::string_view path, std::string* content, RegFileError* error);

}  // namespace mirel::registry
