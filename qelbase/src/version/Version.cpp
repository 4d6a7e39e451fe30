/*
 * Builds version records from a kind and C strings; a null string is stored as empty text.
 */
#include <qel/base/version/Version.h>

namespace qel::base::version {

Version::Version() : m_Kind(UNDEFINED) {}

Version::Version(int kind, const char* name, const char* revision, const char* tag)
    : m_Kind(kind),
      m_Name(name ? name : ""),
      m_Revision(revision ? revision : ""),
      m_Tag(tag ? tag : "") {}

}  // namespace qel::base::version
