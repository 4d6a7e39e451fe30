#pragma once

#include <string>

#include <qel/base/basics/Export.h>

namespace qel::base::version {

// What a module announces about itself: kind, name, source revision and release tag.
class QEL_EXPORT Version {
public:
    enum Kind {
        UNDEFINED = 0,
        CLASS = 1,
        FILE = 2,
        LIBRARY = 3,
        DLL = 4,
        FUNIT = 5,
        MANAGER = 6,
        INTERFACE = 7,
        APPLICATION = 8,
    };

    // The empty record: UNDEFINED with all texts "".
    Version();
    // extra is "".
    Version(int kind, const char* name, const char* revision, const char* tag);

    int m_Kind;
    std::string m_Name;
    std::string m_Extra;
    std::string m_Revision;
    std::string m_Tag;
};

}  // namespace qel::base::version
