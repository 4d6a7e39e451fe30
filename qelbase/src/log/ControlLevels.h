#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace qel::base::log {

class ContextImplementation;

// Levels set at run time from outside the process (a DLT viewer or dlt-control through the
// server output), on top of what the code and the configured context definitions give.
//
// A level is set for a context id, or as the control default. Which one a context follows:
//   1. a level set for its id;
//   2. else the control default, when no configured definition matched the context;
//   3. else its own mask (the constructor's, or the last definition that matched).
// Only the five level bits of a mask change; echo, registration and the state bits stay. A
// context that a control level covers keeps the level bits it had from 3. aside, so that the
// level -1 ("default") for its id, or a control default that no longer applies to it, gives
// them back. Resolution applies the rule again, so a context that a changed definition
// re-resolves, a context created later under a controlled id, and a re-announced context keep
// the control level. The record path is not touched: a level test stays one bit test.
//
// A context named by keepOwnLevels() is listed but never changed. Everything runs under
// "LogMutex". reset() forgets all of it and gives every controlled context
// its own level bits back; the logger calls it when it is created and when it goes.
class ControlLevels {
public:
    // DLT log levels as DLT viewers and dlt-control number them.
    static constexpr int kDefault = -1;  // back to what the configuration gives
    static constexpr int kOff = 0;
    static constexpr int kVerbose = 6;
    // FATAL, ERROR, WARN, DEBUG and VERBOSE.
    static constexpr uint32_t kLevelBits = 0x1F;

    struct Context {
        std::string id;
        std::string name;
        int level;  // the DLT log level the context logs at now
    };

    // The level bits of a DLT log level 0 (off) to 6 (verbose); INFO (4) has no bit of its own
    // and gives the bits of WARN.
    static uint32_t levelBits(int level);
    // The most verbose DLT log level that passes `bits`; 0 when none does.
    static int levelOf(uint32_t bits);

    // Every resolved context of the installed registry, one per context id, in the order the
    // ids were first resolved.
    static std::vector<Context> contexts();
    // Sets `level` (-1 to 6) for every context id that `pattern` matches: "" matches all, a
    // pattern ending in '*' the ids that begin with what precedes it, any other the one id. The
    // contexts whose ids matched, as they log now; empty when none matched or the level is out
    // of range (nothing changes then).
    static std::vector<Context> setLevel(const std::string& pattern, int level);
    // The control default (0 to 6); false for a level out of range. The number of contexts that
    // follow it now goes to `following`.
    static bool setDefaultLevel(int level, unsigned int& following);
    // The control default, or the level of the library's default mask when none was set.
    static int defaultLevel();

    // The context named so keeps its own levels whatever control sets (the one that reports
    // the changes, so that every change is on record).
    static void keepOwnLevels(const std::string& name);

    // Forgets every control level and the control default. The application description is
    // kept for the control answers.
    static void reset(const std::string& applicationDescription);
    static std::string applicationDescription();

    // Resolution: `flags` as the definitions left them (`defined`: one matched just now); the
    // flags with the control level applied.
    static uint32_t atResolution(ContextImplementation& context, bool defined, uint32_t flags);
    // A context is being destroyed (LogMutex held).
    static void forget(ContextImplementation* context);
};

}  // namespace qel::base::log
