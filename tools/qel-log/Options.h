#pragma once

#include <string>
#include <vector>

namespace qel::tools {

// What one run of qel-log does, as given on its command line.
struct Options {
    enum class Output { DAEMON, FILE, CALLBACK, SERVER, CLIENT, IPC_CLIENT, GENIVI };
    enum class Level { FATAL, ERROR, WARN, DEBUG, VERBOSE };

    Output output = Output::DAEMON;
    // file path, the daemon FIFO (empty: the library's default), client or collector host
    std::string target;
    unsigned short port = 0;         // server, client and IPC client outputs
    bool storageHeaders = false;     // server and client outputs: with storage headers
    double linger = -1;              // seconds after the last record; -1: the output's default
    unsigned short collectPort = 0;  // IPC log server on this port; 0: none
    std::string bindAddress;         // the one local address of listening ports; empty: all
    bool control = false;            // server output: viewers may set levels (socket_control)
    std::string clock;               // storage_clock of the file output; empty: the setting's
    std::string ecu = "ECU1";
    std::string application = "QLOG";
    std::string description = "qel-log command-line tool";
    std::string context = "qel-log";
    Level level = Level::DEBUG;
    unsigned long count = 1;
    bool help = false;
    bool version = false;
    std::vector<std::string> texts;  // empty: read standard input

    // Configuration: a file loaded first, then the settings "--SECTION.KEY=VALUE" in their order;
    // logging is then set up from section "DLT" as an application sets it up.
    std::string configFile;
    std::vector<std::string> settings;
    // Options of qel-log's own given on the command line: they win over the configuration.
    bool outputGiven = false;
    bool ecuGiven = false;
    bool applicationGiven = false;
    bool descriptionGiven = false;
    bool collectGiven = false;
    bool bindGiven = false;
    // Set from the configuration: the library starts the output named there (qel-log starts its
    // own otherwise), and the capacity of the logger's queue.
    bool configuredOutput = false;
    unsigned int queueCapacity = 1000;

    bool usesConfiguration() const { return !configFile.empty() || !settings.empty(); }
};

// Parses argv[1..]; false with one line in `error` for an unknown option or a bad value.
bool parseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// False with one line in `error` when records of other processes are collected but the output has
// no stream that could take them (the daemon and genivi outputs).
bool checkCollectOutput(const Options& options, std::string& error);

// False with one line in `error` when --control is given for an output other than the server.
bool checkControlOutput(const Options& options, std::string& error);

const char* usage();

}  // namespace qel::tools
