#include "session/SessionResources.h"

BOOL (*g_pfnRefuseSessionResource)(SessionResource resource) = nullptr;
