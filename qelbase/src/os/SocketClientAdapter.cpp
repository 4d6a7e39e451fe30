#include "os/SocketClientAdapter.h"

#include <exception>
#include <string>
#include <utility>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>

#include "os/BoostSocketClientAdapter.h"

namespace qel::base::os {

SocketClientAdapter::~SocketClientAdapter() = default;

boost::shared_ptr<SocketClientAdapter> SocketClientAdapter::create(const std::type_info& ownerType,
                                                                   const char* host,
                                                                   unsigned short port,
                                                                   int maxPendingWrites) {
    const std::string hostName = host ? host : "";
    try {
        return boost::make_shared<BoostSocketClientAdapter>(ownerType, hostName, port,
                                                            maxPendingWrites);
    } catch (const std::exception& e) {
        // Built on the first failure and kept: later failures of any owner log through it.
        static log::Context* const failures = new log::ContextStandard(
            ownerType,
            (boost::format("BoostSocketClientAdapter|%1%|%2%") % hostName % port).str().c_str());
        failures->error("Error opening tcp socket! host=%s, port=%d, err=%s", hostName.c_str(),
                        static_cast<int>(port), e.what());
    }
    return {};
}

SocketClient::SocketClient(boost::shared_ptr<SocketClientAdapter> adapter)
    : m_Adapter(std::move(adapter)) {
    if (m_Adapter)
        m_Adapter->setClient(this);
}

// No callback may reach this object once it is gone, even while the adapter lives on elsewhere.
SocketClient::~SocketClient() {
    if (m_Adapter)
        m_Adapter->setClient(nullptr);
}

}  // namespace qel::base::os
