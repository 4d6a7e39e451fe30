// Compiled by tests/log/format/CheckFormats.cmake: every call here must build with
// -Werror=format.
#include <string>

#include <qel/base/log/Context.h>
#include <qel/base/log/Limiters.h>

void logs(qel::base::log::Context& log, qel::base::log::Limiter* limiter) {
    const std::string name("radio");
    log.fatal("%d", 1);
    log.error("%s at %u", name.c_str(), 2u);
    log.warn("%zu bytes", name.size());
    log.debug("%5.2f %%", 1.5);
    // %p wants a pointer to void, hence the cast.
    log.verbose("%p", static_cast<const void*>(&log));
    // With a limiter the format string is the second argument, so these overloads need argument
    // positions of their own for the compiler's format check.
    log.error(limiter, "%ld", 3L);
    log.warn(limiter, "%c", 'x');
    log.debug(limiter, "plain");
    log.verbose(limiter, "%llu", 4ULL);
    log.report(limiter, "%s", "assertion");
}
