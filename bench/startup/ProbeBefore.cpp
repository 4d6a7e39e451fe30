#include <dlfcn.h>

#include "Probes.h"
#include "Stamps.h"

uint64_t startup_probe_before_ns = 0;
unsigned int startup_probe_records_before = ~0U;

namespace {

// Looked up, not linked: linking the library would order this constructor after its own.
// The name is qel::base::version::Tag::getCount(), exported by the library. The stamp is the
// last thing this constructor does.
__attribute__((constructor)) void stampBefore() {
    using Count = unsigned int (*)();
    const auto count =
        reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "_ZN3qel4base7version3Tag8getCountEv"));
    startup_probe_records_before = count != nullptr ? count() : ~0U;
    startup_probe_before_ns = startup::stampNs();
}

}  // namespace
