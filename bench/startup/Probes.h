// Two small shared libraries whose constructors stamp the clock just before and just after the
// library's static initialisers: the "before" one needs all of the library's dependencies but
// not the library, the "after" one needs the library. The loader runs a library's constructors
// after those of everything it needs; among libraries that do not need each other the order
// follows the link line, which the program of the probes sets so that "before" comes first.
// The "before" probe checks that the library's initialisers had not run yet (no version record).
#pragma once

#include <stdint.h>

#define STARTUP_PROBE_EXPORT __attribute__((visibility("default")))

extern "C" {
STARTUP_PROBE_EXPORT extern uint64_t startup_probe_before_ns;
// The number of version records registered when the "before" probe ran: 0 when it ran before
// the library's initialisers; the driver refuses the figure otherwise.
STARTUP_PROBE_EXPORT extern unsigned int startup_probe_records_before;
STARTUP_PROBE_EXPORT extern uint64_t startup_probe_after_ns;
}
