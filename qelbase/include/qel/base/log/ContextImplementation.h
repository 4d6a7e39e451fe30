#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/basics/NoCopy.h>
#include <qel/base/log/Anchor.h>
#include <qel/base/log/IContext.h>

namespace qel::base::log {

class IContextLogging;
class Limiter;

// The one implementation of IContext. Its level test reads m_Flags without a lock; once the
// context is resolved a level test is a single bit test.
class QEL_EXPORT ContextImplementation : public IContext, private basics::NoCopy {
public:
    static constexpr uint32_t MASK_BITS = 0x0FFFFFFF;
    static constexpr uint32_t STATE_DISABLED = 0x20000000;
    static constexpr uint32_t STATE_RESOLVING = 0x40000000;
    static constexpr uint32_t STATE_RESOLVED = 0x80000000;
    static constexpr uint32_t STATE_BITS = 0xF0000000;
    // A longer name (with its suffix) is cut to this many bytes at a character boundary, so that
    // every output can announce it: the daemon's FIFO takes 4 KiB per message, libdlt's buffer
    // 1390 bytes by default.
    static constexpr size_t MAX_NAME_LENGTH = 1024;

    ContextImplementation(const std::type_info& type, const char* suffix, unsigned int mask);
    ContextImplementation(const char* name, const char* suffix, unsigned int mask);
    ~ContextImplementation() override;

    void log(Level level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
    void log(Level level, const char* format, va_list args) override;
    void log(Level level, const google::protobuf::MessageLite& message) override;

    // Resolves on first use, then tests the bits and the disabled state.
    bool isEnabled(unsigned int level) {
        const uint32_t flags = resolvedFlags();
        return (flags & level) != 0 && (flags & STATE_DISABLED) == 0;
    }
    bool isActive() const {
        return (m_Flags.load(std::memory_order_relaxed) & STATE_DISABLED) == 0;
    }
    // The flags after ensureResolved(). Acquire pairs with the release that publishes a
    // resolution, so a reader that sees STATE_RESOLVED also sees the anchor's final id.
    uint32_t resolvedFlags() {
        const uint32_t flags = m_Flags.load(std::memory_order_acquire);
        if (__builtin_expect((flags & STATE_RESOLVED) != 0, 1))
            return flags;
        return resolveSlow();
    }
    uint32_t flags() const { return m_Flags.load(std::memory_order_relaxed); }
    // Replaces the 28 mask bits and keeps the state bits.
    void setMask(unsigned int mask);

    // Resolves an unresolved context; while another thread resolves it, waits for that
    // resolution rather than reading a half-written anchor.
    void ensureResolved() { (void)resolvedFlags(); }
    void resolve();
    void announce(bool force);
    int maxLevel();

    // Delivery steps the registry calls back.
    void formatAndDeliver(Limiter* limiter, int severity, const char* format, va_list args);
    void deliverText(const char* text, Limiter* limiter, int severity);
    void deliverMessage(int severity, const google::protobuf::MessageLite& message);

    const boost::shared_ptr<Anchor>& getAnchor() const { return m_Anchor; }
    const std::string& definedBy() const { return m_By; }

    // Installs a registry, or removes the installed one for a null pointer (under "LogMutex").
    static void setLoggingImplementation(boost::shared_ptr<IContextLogging> registry);
    // The installed registry; creates and installs a GlobalContextLogging when none is.
    static IContextLogging* ensureRegistry();

    // Milliseconds of the monotonic clock plus one, as announcement times are kept.
    static uint32_t announceClock();

private:
    friend class GlobalContextLogging;
    friend void resolvePendingContexts(bool eagerResolution);

    QEL_HIDDEN void construct(const std::string& baseName, const char* suffix, unsigned int mask);
    // The announcement time of a record from the clock reading the record made already, unless
    // a test replaced the announcement clock.
    QEL_HIDDEN static uint32_t announceTimeAt(uint64_t nanoseconds);
    QEL_HIDDEN void deliverText(const char* text, size_t length, Limiter* limiter, int severity);
    uint32_t resolveSlow();
    QEL_HIDDEN static IContextLogging* createRegistry();
    // announce(false) at a given announcement time; announceLocked() is the decision under
    // "LogMutex" that announce(true) always takes.
    QEL_HIDDEN void announceIfDue(uint32_t now);
    QEL_HIDDEN void announceLocked();
    QEL_HIDDEN void enqueueOrResolve();
    QEL_HIDDEN void echoText(const char* text, Limiter* limiter, int severity);
    QEL_HIDDEN void echoMessage(const google::protobuf::MessageLite& message);

    std::atomic<uint32_t> m_Flags;
    std::string m_By;
    boost::shared_ptr<Anchor> m_Anchor;
    std::atomic<bool> m_Queued;
    // The registry's last announcement time of this context's id, cached so that a record
    // takes "LogMutex" only when a re-announcement may be due; 0 = not announced.
    std::atomic<uint32_t> m_AnnounceTime;
    // Message-logger generation this context was last registered with (0 = never since the
    // last resolution). A new message logger makes every context register again.
    std::atomic<uint32_t> m_RegisteredGeneration;
};

}  // namespace qel::base::log
