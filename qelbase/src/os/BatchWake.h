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
// than once per piece. The first piece after the worker went quiet posts a round, which handles
// it at once. While pieces keep coming, the worker looks again after a tick instead of being
// woken, so the threads that hand them over need no system call: a short tick while much comes
// (so that little piles up), a long one while little does (so that a trickle costs a wake-up
// per long tick, not per piece); should much come during a long tick, the worker is woken
// early. A round that found nothing lets the worker go quiet, and silence costs nothing.
class BatchWake {
public:
    // A round that found at least this much looks again after the short tick; during a long
    // tick, this much wakes the worker.
    static constexpr size_t kBusyBytes = 32 * 1024;
    static constexpr std::chrono::milliseconds kBusyTick{1};
    static constexpr std::chrono::milliseconds kTrickleTick{100};

    // `round` runs on the worker and returns how many bytes of new pieces it found; `pending`
    // tells whether pieces wait that no round has seen (both take the owner's own lock).
    BatchWake(boost::asio::io_service& loop, std::function<size_t()> round,
              std::function<bool()> pending)
        : m_Loop(loop), m_Tick(loop), m_Round(std::move(round)), m_Pending(std::move(pending)) {}

    // After a piece was made visible, without any lock the round takes, with the bytes that no
    // round has seen yet: posts a round unless one is due. False when the round could not be
    // posted (no memory); the next piece tries again.
    bool notify(size_t unseen) {
        // Read first: while pieces flow a round is due, and a plain load keeps the flags' line
        // shared with the worker instead of taking it over for every piece.
        if (m_Due.load() || m_Due.exchange(true)) {
            if (unseen >= kBusyBytes && m_Lingering.load() && !m_Hurried.exchange(true))
                post([this] { hurry(); });
            return true;
        }
        if (!post([this] { run(); })) {
            m_Due.store(false);
            return false;
        }
        return true;
    }

    // On the worker, or with the worker stopped: no round is due any more.
    void cancel() {
        m_Tick.cancel();
        m_Lingering.store(false);
        m_Due.store(false);
    }

private:
    template <typename Handler>
    bool post(Handler handler) {
        try {
            boost::asio::post(m_Loop, std::move(handler));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    void run() {
        for (;;) {
            const size_t found = m_Round();
            if (found > 0) {
                const bool busy = found >= kBusyBytes;
                m_Lingering.store(!busy);
                m_Tick.expires_after(busy ? kBusyTick : kTrickleTick);
                m_Tick.async_wait([this](const boost::system::error_code& error) {
                    if (!error)
                        run();
                });
                return;
            }
            m_Lingering.store(false);
            m_Due.store(false);
            // A piece handed over while the flag was still up posted nothing: it is found here.
            if (!m_Pending() || m_Due.exchange(true))
                return;
        }
    }

    // Much came during a long tick: the round is now.
    void hurry() {
        m_Hurried.store(false);
        if (!m_Lingering.exchange(false))
            return;
        m_Tick.cancel();
        run();
    }

    boost::asio::io_service& m_Loop;
    boost::asio::steady_timer m_Tick;
    std::function<size_t()> m_Round;
    std::function<bool()> m_Pending;
    std::atomic<bool> m_Due{false};
    // A long tick is armed, and the worker has been asked to cut it short.
    std::atomic<bool> m_Lingering{false};
    std::atomic<bool> m_Hurried{false};
};

}  // namespace qel::base::os
