#pragma once

#include <windows.h>

// Terminal session of a process; 0 when the system cannot tell.
DWORD GetProcessSessionId(DWORD processId);
// Windows Vista or later (major version 6 or more).
BOOL IsVistaOrLater();
