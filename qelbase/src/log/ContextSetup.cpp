/*
 * Feeds configured context definitions to the registry and settles the contexts that were queued
 * before one existed. Both steps hold the log mutex while they work, so definitions and the
 * pending list do not change under them.
 */
#include "log/ContextSetup.h"

#include <stdio.h>

#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>
#include "strings/StringUtil.h"

#include "log/ClassContext.h"
#include "log/ProcessStateInternal.h"

namespace qel::base::log {

namespace {

const char kBlanks[] = " \t";

}  // namespace

unsigned int parseDefinitionMask(const std::string& text) {
    unsigned int mask = 0;
    // sscanf returns 0 for text that is not hexadecimal and EOF for empty text; both give the
    // default. Parsing stops at the first other character, so "1Fz" yields 0x1F.
    if (sscanf(text.c_str(), "%x", &mask) < 1)
        return IContext::DEFAULT_MASK;
    return mask;
}

void applyContextDefinitions(const std::vector<std::string>& entries) {
    ContextImplementation::ensureRegistry();
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = hot::installedRegistry();
    if (!registry)
        return;
    for (const std::string& entry : entries) {
        const size_t split = entry.find_first_of(kBlanks);
        if (split == std::string::npos) {
            classContext<LogBag>().warn("Invalid 'Context' definition: %s", entry.c_str());
            continue;
        }
        std::string pattern = entry.substr(0, split);
        // Only the first blank splits; trimming removes further ones, so "net", a blank, a tab and
        // "1F" yield "net" and "1F".
        std::string mask = entry.substr(split + 1);
        strings::StringUtil::trim(pattern, kBlanks);
        strings::StringUtil::trim(mask, kBlanks);
        registry->setDefinition(pattern, parseDefinitionMask(mask));
    }
    // Runs once, after the loop, so that contexts see the complete set of definitions.
    registry->applyDefinitions();
}

void resolvePendingContexts(bool eagerResolution) {
    state::setEagerResolution(eagerResolution);
    os::ScopedLock lock(GetLogMutex());
    // Resolving may create contexts, which queue themselves while no registry exists: take
    // batches until none is left.
    for (;;) {
        std::vector<ContextImplementation*> batch;
        takePendingContexts(batch);
        if (batch.empty())
            break;
        for (ContextImplementation* context : batch) {
            if (eagerResolution)
                context->ensureResolved();
            // Cleared in both modes, and only after any resolving, since the context has left the
            // pending list.
            context->m_Queued.store(false, std::memory_order_relaxed);
        }
    }
}

}  // namespace qel::base::log
