#pragma once

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/io_service.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace qel::base::os {

// Wakes the worker of an event loop for work that other threads hand it, once per batch rather
// than once per piece. The first piece after the worker went quiet posts a round; a round that
// found more than one new piece looks again a tick later instead of waiting to be woken (pieces
// keep coming, and the threads that hand them over need no system call meanwhile); a round that
// found at most one lets the worker go quiet. A trickle thus costs one wake-up per piece, a flood
// one per tick, and silence none.
class BatchWake {
public:
    static constexpr std::chrono::milliseconds kTick{1};

    // `round` runs on the worker and returns how many new pieces it found; `pending` tells
    // whether pieces wait that no round has seen (both take the owner's own lock).
    BatchWake(boost::asio::io_service& loop, std::function<size_t()> round,
              std::function<bool()> pending)
        : m_Loop(loop), m_Tick(loop), m_Round(std::move(round)), m_Pending(std::move(pending)) {}

    // After a piece was made visible, without any lock the round takes: posts a round unless
    // one is due. False when the round could not be posted (no memory); the next piece tries
    // again.
    bool notify() {
        if (m_Due.exchange(true))
            return true;
        try {
            boost::asio::post(m_Loop, [this] { run(); });
            return true;
        } catch (const std::exception&) {
            m_Due.store(false);
            return false;
        }
    }

    // On the worker, or with the worker stopped: no round is due any more.
    void cancel() {
        m_Tick.cancel();
        m_Due.store(false);
    }

private:
    void run() {
        for (;;) {
            if (m_Round() > 1) {
                m_Tick.expires_after(kTick);
                m_Tick.async_wait([this](const boost::system::error_code& error) {
                    if (!error)
                        run();
                });
                return;
            }
            m_Due.store(false);
            // A piece handed over while the flag was still up posted nothing: it is found here.
            if (!m_Pending() || m_Due.exchange(true))
                return;
        }
    }

    boost::asio::io_service& m_Loop;
    boost::asio::steady_timer m_Tick;
    std::function<size_t()> m_Round;
    std::function<bool()> m_Pending;
    std::atomic<bool> m_Due{false};
};

}  // namespace qel::base::os
