/*
 * Creates server adapters and ties the end of a receiver to the end of its adapter. Both factory
 * overloads go through one helper, which turns a failed construction into a log record and an
 * empty pointer. The receiver base accepts such an empty pointer and then has nothing to stop.
 */
#include "os/SocketServerAdapter.h"

#include <exception>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>

#include "os/BoostSocketServerAdapter.h"

namespace qel::base::os {

SocketServerAdapter::~SocketServerAdapter() = default;

namespace {

boost::shared_ptr<SocketServerAdapter> createAdapter(const std::type_info& ownerType,
                                                     unsigned short port, int maxPendingWrites,
                                                     const SocketServerLimits* limits) {
    // Failure to open the port arrives as an exception from the constructor; one not derived from
    // std::exception passes on to the caller.
    try {
        return boost::make_shared<BoostSocketServerAdapter>(ownerType, port, maxPendingWrites,
                                                            limits);
    } catch (const std::exception& e) {
        // Named as the adapter's own context would have been, so that the line shows which
        // owner and port failed.
        log::ContextStandard log(ownerType, BoostSocketServerAdapter::contextSuffix(port).c_str());
        log.error("Error opening tcp socket! port=%d, err=%s", static_cast<int>(port), e.what());
    }
    return boost::shared_ptr<SocketServerAdapter>();
}

}  // namespace

boost::shared_ptr<SocketServerAdapter> SocketServerAdapter::create(const std::type_info& ownerType,
                                                                   unsigned short port,
                                                                   int maxPendingWrites) {
    // Null says that the owner chose no limits, which differs from passing a default
    // SocketServerLimits.
    return createAdapter(ownerType, port, maxPendingWrites, nullptr);
}

boost::shared_ptr<SocketServerAdapter> SocketServerAdapter::create(
    const std::type_info& ownerType, unsigned short port, int maxPendingWrites,
    const SocketServerLimits& limits) {
    return createAdapter(ownerType, port, maxPendingWrites, &limits);
}

SocketServer::SocketServer(boost::shared_ptr<SocketServerAdapter> adapter)
    : m_Mutex("SocketServer"), m_Adapter(std::move(adapter)), m_Stopped(false) {}

SocketServer::~SocketServer() {
    // Dropping the pointer would not be enough, since another owner may keep the adapter alive
    // while its worker still uses m_Mutex.
    if (m_Adapter)
        m_Adapter->stop();
}

}  // namespace qel::base::os
