#pragma once

#include <string>

#include <qel/base/basics/Export.h>
#include <qel/base/basics/NoCopy.h>
#include <qel/base/version/Version.h>

namespace qel::base::version {

// A module announces its version with a static Tag:
//
//     static qel::base::version::Tag s_Tag(
//         Version(Version::LIBRARY, "mymodule", "1a2b3c4", "my/release/1.0"));
//
// The tags share one process-wide registry that keeps the records in registration order. The
// first Tag destroyed (at unload) destroys the registry for everybody; afterwards the registry
// reads as empty. No locking: tags are built and destroyed by static initialisers and finalisers.
class QEL_EXPORT Tag : private basics::NoCopy {
public:
    explicit Tag(const Version& version);
    virtual ~Tag();

    // The number of registered records (0 without registry).
    static unsigned int getCount();
    // A copy of the record at index; the empty record when there is none.
    static Version get(unsigned int index);

    // Build date and time of this library, then " | Revision:... Tag:..." when either is set,
    // then " | extra" when set.
    static std::string toString(const Version& version);
    // "KIND: name | " and toString(version); unknown kinds read "UNKNOWN<n>".
    static std::string describe(const Version& version);

    // Logs every record at DEBUG as "VERSION [position/count] description".
    static void logAll();

    // The build date and time of this library (__DATE__, __TIME__).
    static const char* buildDate();
    static const char* buildTime();
};

}  // namespace qel::base::version
