// Unpacking the language file for the machine's language.
#pragma once

#include "platform/winbase/windows_types.h"

// Makes lng_path the language file of section ("German1252"): a file whose
// first line is "English1252=<section>" is kept; otherwise it is deleted,
// "<section>.txt" is extracted into the Windows folder from jxvoiplng.cab of
// the installation folder (the adapter software key's
// SoftwareInstallationFolder), else of the program's own folder, else of
// the Windows folder (that cabinet is deleted once used), and renamed to
// <Windows folder>\jxvoip.lng. 1 on success.
BOOL PrepareLngFile(const char* lng_path, const char* section);
