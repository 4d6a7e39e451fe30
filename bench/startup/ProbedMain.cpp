// An empty program linked against the library between the two probes. Stamps: main, the
// probes' before and after, and the records the "before" probe saw.
#include "Probes.h"
#include "Stamps.h"

int main() {
    startup::reportStamps({startup::stampNs(), startup_probe_before_ns, startup_probe_after_ns,
                           startup_probe_records_before});
    return 0;
}
