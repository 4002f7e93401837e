// Extraction of files from a cabinet (the language files ship in one).
#pragma once

#include "platform/winbase/windows_types.h"

// Called with each entry's name before it is extracted (or, with list only,
// instead of extracting it).
using CabExtractCallback = void (*)(const char* entry_name, void* user);

// Goes through the cabinet's entries: with file_name (not null), only the
// entries of that name (case ignored); calls callback when given; unless
// list_only, writes each entry to "<target_folder>\<entry name>" (a
// separator is added to the folder when it has none) with the entry's date,
// time and attributes. An entry whose name could leave the target folder
// (it holds "..", "\", "/" or ":", or is empty) is skipped with a log line.
// 1 when the copy ran through; failures are logged with the cabinet
// interface's error code and text (CabErrorText).
BOOL CabExtractFile(const char* cabinet, const char* target_folder, const char* file_name,
                    BOOL list_only, CabExtractCallback callback, void* user);

// The text of a cabinet interface error code (0-11), "Unknown error" else.
const char* CabErrorText(int code);
