#pragma once

#include <string>

#include <qel/base/basics/Export.h>
#include <qel/base/log/ILogStream.h>

namespace qel::base::log {

// Sets up all of a process's logging from the section "DLT" of its configuration, early in
// main:
//
//     int main(int argc, char** argv) {
//         LogHelper::registerCallback("ring", &toRingBuffer);   // optional, before initialising
//         LogHelper::initializeLoggingFromFile("/etc/navi.cfg", "main");
//         ...
//
// Keys of "DLT": ECU, Application, AppDescription, Output (hexadecimal mask), ContainerSize,
// Buffer, LogContextHash, EnableExternalDltConfiguration, Context (one definition per entry),
// DebugAssertions, DumpCallStackOnAssertion, LogCallback, Logger, Logger-IPC-Server and
// PrintConfig; PrintVersion of section "main". Logger selects the output by its first word:
// "server PORT [FLAG]", "client HOST:PORT [FLAG]", "file PATH [FLAG]", "ipc-client HOST:PORT",
// "daemon [PIPE]" or "genivi" (any other word: a line on standard error, then "genivi"). A
// known word with a missing or malformed argument (a port outside 1 to 65535, a flag that is
// not a boolean, a word too many) starts no output and says so on standard error. A key of
// "DLT" that the library does not know is reported with the known key it most resembles.
//
// A logger that cannot be created ends the process with a line on standard error and exit
// status 1. Call these from one thread, before other threads log.
class QEL_EXPORT LogHelper {
public:
    // Loads `text` into the library's configuration, then initializeLogging(name).
    static void initializeLoggingFromString(const std::string& text, const std::string& name);
    // Loads the file (plain or scrambled) into the library's configuration, then
    // initializeLogging(name).
    static void initializeLoggingFromFile(const std::string& path, const std::string& name);
    // Takes "--SECTION.KEY=VALUE" options into the library's configuration, then
    // initializeLogging(name, or argv[0] when name is empty).
    static void initializeLoggingFromCommandLine(int argc, char** argv, const std::string& name);

    // Creates the logger from the configuration as it is now, starts the configured output and
    // IPC log server, finishes initialisation; the calling thread is named `name` unless it is
    // empty. A second call after an output was started only warns. Each of the four entry
    // points registers, once per process, an exit handler that drops the logger it created.
    static void initializeLogging(const std::string& name);

    // Makes `callback` selectable as the callback output by the setting LogCallback=NAME (names
    // compare exactly). The configuration can only choose among the callbacks registered here:
    // any other value of LogCallback is refused with a line on standard error and starts no
    // callback output. A name registered again gets the new callback. False for an empty name
    // or a null callback.
    static bool registerCallback(const std::string& name, LogCallback callback);

    // The output a value of the setting Logger names, read as initializeLogging reads it.
    struct LoggerSetting {
        enum class Output { SERVER, CLIENT, FILE, IPC_CLIENT, DAEMON, GENIVI };
        Output output = Output::GENIVI;
        std::string target;  // file path, daemon FIFO (empty: the default) or host
        unsigned short port = 0;
        bool storageHeaders = false;
        // Word 0 named no output: the DLT user library is used, and `error` says why.
        bool fallback = false;
    };
    // Reads a value of Logger into `setting`. False, with one line in `error` naming the value
    // and the valid forms, for an empty value and for a known word whose arguments are missing
    // or malformed. An unknown word is the fallback to "genivi": true, with `error` set.
    static bool readLoggerSetting(const std::string& value, LoggerSetting& setting,
                                  std::string& error);

    // True when initializeLogging created the logger (and the exit handler drops it).
    static bool s_LoggerOwner;
};

}  // namespace qel::base::log
