// One record into a DLT file through the library, as an application starts: a static context,
// Logger::create, startFile, finishInit, the record. Stamps: main, after create, after startFile,
// after the record (it is in the file when the call returns).
#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "Stamps.h"

using qel::base::log::ContextStandard;
using qel::base::log::Logger;

namespace {

struct Startup {};
ContextStandard s_Log(typeid(Startup), nullptr);

}  // namespace

int main(int argc, char** argv) {
    const uint64_t atMain = startup::stampNs();
    if (argc != 2)
        return 2;
    if (!Logger::create("STRT", "start-up", "ECU1", nullptr, 0x400, 1024, 100, true, false))
        return 1;
    const uint64_t created = startup::stampNs();
    if (!Logger::startFile(argv[1], true))
        return 1;
    const uint64_t started = startup::stampNs();
    Logger::finishInit();
    s_Log.warn("first record %d", 1);
    const uint64_t logged = startup::stampNs();
    startup::reportStamps({atMain, created, started, logged});
    return 0;
}
