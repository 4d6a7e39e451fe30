// A first program: two records into first.dlt (show them with dlt-convert -a first.dlt).
#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

using namespace qel::base::log;

ContextStandard s_Log("first::Main", IContext::DEFAULT_MASK, nullptr);

int main() {
    Logger::create("FRST", "first program", "ECU1", nullptr, 0x400, 1024, 100, true, false);
    Logger::startFile("first.dlt", true);
    Logger::finishInit();
    s_Log.warn("disk usage at %d%%", 91);
    s_Log.debug("hello from %s", "the first program");
    Logger::reset(false);
}
