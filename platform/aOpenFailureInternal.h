#pragma once
// How the library's link opens fill the record of aOpenFailure.h. Not
// installed: programs only read the record.

#include <cstdint>

#include "aOpenFailure.h"

// Notes a failure of this thread's link open (and traces it).
void aOpenFailure_Note(aOpenStep step, aOpenCause cause, int code = 0, uint32_t ms = 0);

// A search for a module by serial number (or, with 0, by model; model 0
// takes any), kept as the record it notes when it finds nothing.
aOpenFailure aOpenFailure_Search(linkType transport, uint32_t serialNumber, uint8_t model);

// Counts a candidate the search passed over (and lists it while there is room).
void aOpenFailure_Saw(aOpenFailure* search, uint32_t serialNumber, uint8_t model);

// Notes that the search found nothing (aOpenStepFindModule), unless this
// thread noted a failure since the record was last cleared: one the search
// met itself (a device of the family it could not read, which may be the
// module) says more than the module's absence. One that kept the search
// from running (aOpenStepOpenReplyPort, aOpenStepSendRequest) stays and
// takes what was searched. Callers clear the record before the search.
void aOpenFailure_NoteNotFound(const aOpenFailure& search);

// Puts back a record taken with aOpenFailure_Last (a cleared one clears),
// without tracing it again: for an open that noted failures on its way to
// success, which explain nothing.
void aOpenFailure_Put(const aOpenFailure& failure);
