#pragma once
// How the library's link opens fill the record of aOpenFailure.h. Not
// installed: programs only read the record.

#include <cstdint>

#include "aOpenFailure.h"

// Notes a failure of this thread's link open (and traces it).
void aOpenFailure_Note(aOpenStep step, aOpenCause cause, int code = 0, uint32_t ms = 0);

// Notes that no device of the family on USB carries the serial number,
// devicesSeen of them having been read (aOpenStepFindModule).
void aOpenFailure_NoteNotFound(uint32_t serialNumber, uint32_t devicesSeen);

// Puts back a record taken with aOpenFailure_Last (a cleared one clears),
// without tracing it again: for an open that noted failures on its way to
// success, which explain nothing.
void aOpenFailure_Put(const aOpenFailure& failure);
