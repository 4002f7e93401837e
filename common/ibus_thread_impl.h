// The threaded bus implementation: posted messages wait in the bus's queue
// and one dispatcher thread delivers them, in posting order.
//
// Calling order: iBusThreadImplCreate, iBusCreate, iBusInit,
// iBusRegisterClient...; at the end iBusUnregisterClient, iBusDeinit,
// iBusDestroy, iBusThreadImplDestroy.
#pragma once

#include <cstdint>

#include "common/ibus.h"

// Fills impl with the threaded implementation; period is the idle poll in
// milliseconds (0 means 20). A post wakes the dispatcher at once; the poll
// only paces the idle callbacks. 0 ok, 1 for a null record, 2 when memory
// cannot be had (the record is then zeroed).
int iBusThreadImplCreate(iBusImplementation* impl, uint32_t period_ms);
int iBusThreadImplInit(void* state, const iBusStartRecord* start);
void iBusThreadImplDeinit(void* state);
void iBusThreadImplDestroy(iBusImplementation* impl);

using iBusIdleCallback = void (*)(void* argument);
// 0 added, 1 bad argument, 2 no memory.
int iBusThreadImplAddIdleCallback(iBusImplementation* impl, iBusIdleCallback fn, void* argument);
// 0 removed, 1 bad argument, 4 no list yet, 7 no such entry.
int iBusThreadImplRemoveIdleCallback(iBusImplementation* impl, iBusIdleCallback fn, void* argument);
