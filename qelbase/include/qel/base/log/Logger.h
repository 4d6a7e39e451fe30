#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/ILogStream.h>

namespace qel::base::config {
class Section;
}  // namespace qel::base::config

namespace qel::base::log {

class IContextLogging;
class IMessageLogger;

// Where the records of the process go. Create the logger once, start one output, finish:
//
//     Logger::create("NAVI", "navigation", "ECU7", nullptr, 0x400, 1024, 100, true, false);
//     Logger::startFile("/tmp/navi.dlt", true);   // DLT file with storage headers
//     Logger::finishInit();
//
// Records written before an output is started are replayed into it. Every operation except
// create, getVersionName, reset and the registry pair returns false, 0 or an empty pointer
// while no logger exists.
class QEL_EXPORT Logger {
public:
    // Creates the process's logger unless one exists; true when one exists afterwards. A second
    // call keeps the first identity.
    static bool create(const std::string& application, const std::string& description,
                       const std::string& ecu, const std::vector<std::string>* contexts,
                       unsigned int output, unsigned short containerSize, unsigned int buffer,
                       bool logContextHash, bool enableExternalDltConfiguration);
    // The same from the keys of a configuration section (usually "DLT"): ECU ("ECU?"),
    // Application ("?"), AppDescription ("-?-"), Output (hexadecimal, 0), ContainerSize
    // (10024), Buffer (10000), LogContextHash (true), EnableExternalDltConfiguration (false) and
    // every entry of Context; a missing or unreadable key takes the default in brackets.
    static bool create(const qel::base::config::Section& section);

    // The local DLT daemon's FIFO.
    static bool startDaemon(const std::string& pipe);
    // Any message logger, e.g. the DLT user library's.
    static bool startAnyLogger(boost::shared_ptr<IMessageLogger> logger);
    // A DLT file (truncated), with storage headers when `withStorageHeader`. True even when the
    // file cannot be opened (nothing is written then).
    static bool startFile(const std::string& path, bool withStorageHeader);
    // Every DLT message (without storage header) handed to `callback`, which must not be null.
    static bool startCallback(LogCallback callback);

    // The DLT stream (without storage headers unless `withStorageHeader`) served to every TCP
    // client of `port`, as a DLT daemon serves its viewers. Pieces written before the first
    // client connects are kept by the queue and go to the first client. False when the port
    // cannot be opened and no output was started before; false, with a line on standard error,
    // for port 0 (a port the system would pick, which no viewer could know).
    static bool startServer(unsigned short port, bool withStorageHeader);
    // The DLT stream sent to the TCP server host:port, reconnecting after every loss; pieces
    // are kept by the queue while it is unreachable. Port 0 or an empty host is refused (false,
    // a line on standard error).
    static bool startClient(const std::string& host, unsigned short port, bool withStorageHeader);
    // The records sent to the IPC log server (a collecting process, see startIPCServer) on
    // host:port, reconnecting after every loss; records are kept by the queue while it is
    // unreachable. False when the connection cannot be set up and no output was started
    // before; port 0 or an empty host is refused with a line on standard error.
    static bool startIPCClient(const std::string& host, unsigned short port);
    // Collects the records that other processes send with startIPCClient to TCP port `port`
    // (on the address of the setting socket_bind_address of section "main", by default every
    // IPv4 address) into this process's own output, which stays as it is. False when the port
    // cannot be opened, and for port 0.
    static bool startIPCServer(unsigned short port);
    // Whether an IPC log server started by startIPCServer collects records.
    static bool isCollecting();
    // Completes context initialisation.
    static bool finishInit();

    // Number of pieces waiting in the content queue.
    static unsigned int getLogQueueSize();
    // Records the current output failed to deliver since it was started (a full disk, a failed
    // callback stream, a daemon FIFO that was full or had no reader, records that the TCP or IPC
    // client output could not hand to its socket, records libdlt refused); 0 without a logger.
    static unsigned int getLostMessages();
    // Messages the current output has taken but not delivered yet (socket writes in flight).
    static unsigned int getPendingMessages();
    static bool isConnected();
    // The process-wide message logger.
    static boost::shared_ptr<IMessageLogger> getMessageLogger();
    // Drops the logger; its registry is removed and the contexts it knew fall silent.
    static void reset(bool unused);
    // The release tag of this library.
    static std::string getVersionName();

    static void setLoggingImplementation(boost::shared_ptr<IContextLogging> registry);
    static boost::shared_ptr<IContextLogging> getLoggingImplementation();
};

}  // namespace qel::base::log
