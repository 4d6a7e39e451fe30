// The same with spdlog: a file logger, one record, flushed so that it is in the file as the
// library's record is. Stamps: main, after the logger is made (file opened), after the record.
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "Stamps.h"

int main(int argc, char** argv) {
    const uint64_t atMain = startup::stampNs();
    if (argc != 2)
        return 2;
    auto logger = spdlog::basic_logger_mt("startup", argv[1], true);
    const uint64_t created = startup::stampNs();
    logger->warn("first record {}", 1);
    logger->flush();
    const uint64_t logged = startup::stampNs();
    startup::reportStamps({atMain, created, logged});
    return 0;
}
