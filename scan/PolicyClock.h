// The policy clock: the local time moved by the day offset in
// "<exe folder>\..\tzo\lastTime.ini" ([Time] Count), read anew on each call,
// and whether a keyword rule's time window is open by it.
#pragma once

#include <windows.h>

#include "filter/FilterRules.h"

// path: room for MAX_PATH wide characters.
void GetPolicyIniPath(wchar_t* path);
void GetPolicyTime(SYSTEMTIME* time);
bool IsTimeWindowActive(const qlfilter::KeywordTimeWindow& window);
