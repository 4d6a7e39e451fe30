#pragma once

#include <boost/shared_ptr.hpp>

namespace qel::base::os {

// What a child of fork() must leave alone of what it inherited: the parent's worker threads do
// not exist in it (joining one waits for ever), a mutex one of them held stays locked, and an
// event loop shares its epoll set and wake-up descriptor with the parent's (closing a socket of
// it in the child takes the parent's socket out of the parent's loop). Objects that own such
// things remember the process they were made in; in a child they are kept untouched instead of
// being stopped or destroyed.
class OwningProcess {
public:
    OwningProcess();
    // True in a child (or later descendant) of fork() of the process that made this object.
    // Costs one atomic load.
    bool isChild() const;

private:
    unsigned int m_Generation;
};

// Keeps `object` for the rest of the process and never destroys it (it stays reachable, so a
// leak checker does not report it).
void keepForever(boost::shared_ptr<void> object);

}  // namespace qel::base::os
