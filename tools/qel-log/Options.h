#pragma once

#include <string>
#include <vector>

namespace qel::tools {

// What one run of qel-log does, as given on its command line.
struct Options {
    enum class Output { DAEMON, FILE, CALLBACK, SERVER, CLIENT };
    enum class Level { FATAL, ERROR, WARN, DEBUG, VERBOSE };

    Output output = Output::DAEMON;
    std::string target;  // file path, the daemon FIFO (empty: the library's default), client host
    unsigned short port = 0;      // server and client outputs
    bool storageHeaders = false;  // server and client outputs: with storage headers
    double linger = -1;           // seconds after the last record; -1: the output's default
    std::string bindAddress;      // server output: the local address (empty: every address)
    std::string ecu = "ECU1";
    std::string application = "QLOG";
    std::string description = "qel-log command-line tool";
    std::string context = "qel-log";
    Level level = Level::DEBUG;
    unsigned long count = 1;
    bool help = false;
    std::vector<std::string> texts;  // empty: read standard input
};

// Parses argv[1..]; false with one line in `error` for an unknown option or a bad value.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

const char* usage();

}  // namespace qel::tools
