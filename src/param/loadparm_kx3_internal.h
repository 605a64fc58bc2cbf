// The process-wide records and the service table, shared by the loading
// (loadparm_kx3.cpp) and the table's own file (loadparm_kx3_services.cpp):
// both work on the same globals, default service and slots.
#pragma once

#include "param/param_internal.h"

namespace korvi::param::kx3 {

// The global values and the default service: every new service starts as
// a copy of sDefault.
extern struct loadparm_global Globals;
extern struct loadparm_service sDefault;

// The service slots: iNumServices of them, each null (freed) or a service.
extern struct loadparm_service **ServicePtrs;
extern int iNumServices;

// Whether slot i holds a valid service.
bool valid_snum(int i);
// Frees the service in slot idx, drops its name from the index and empties
// the slot.
void free_service_byindex(int idx);

} // namespace korvi::param::kx3
