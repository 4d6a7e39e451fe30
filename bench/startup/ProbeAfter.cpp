/*
 * Stamps the clock at load time for main to report.
 */
#include "Probes.h"
#include "Stamps.h"

// Constant initialisation, so nothing resets the stamp after the constructor.
uint64_t startup_probe_after_ns = 0;

namespace {

__attribute__((constructor)) void stampAfter() {
    startup_probe_after_ns = startup::stampNs();
}

}  // namespace
