#include <qel/base/version/Tag.h>

#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/version/BuildInfo.h>

namespace qel::base::version {

namespace {

// Constant-initialised, so it is valid before any static initialiser runs. Owned by the tags:
// created by the first, destroyed by the first one destroyed.
std::vector<Version>* s_Registry = nullptr;

const char s_BuildDate[] = __DATE__;
const char s_BuildTime[] = __TIME__;

const char* kindName(int kind) {
    static const char* const names[] = {"UNDEFINED", "CLASS",   "FILE",      "LIBRARY",    "DLL",
                                        "FUNIT",     "MANAGER", "INTERFACE", "APPLICATION"};
    return kind >= 0 && kind < static_cast<int>(sizeof(names) / sizeof(names[0])) ? names[kind]
                                                                                  : nullptr;
}

}  // namespace

Tag::Tag(const Version& version) {
    if (s_Registry == nullptr) {
        s_Registry = new std::vector<Version>();
    }
    s_Registry->push_back(version);
}

Tag::~Tag() {
    // Unload: the first tag destroyed takes the registry with it; later reads find none.
    std::vector<Version>* registry = s_Registry;
    s_Registry = nullptr;
    delete registry;
}

unsigned int Tag::getCount() {
    return s_Registry == nullptr ? 0 : static_cast<unsigned int>(s_Registry->size());
}

Version Tag::get(unsigned int index) {
    if (s_Registry == nullptr || index >= s_Registry->size()) {
        return Version();
    }
    return (*s_Registry)[index];
}

std::string Tag::toString(const Version& version) {
    std::string text = std::string(s_BuildDate) + " " + s_BuildTime;
    if (!version.m_Revision.empty() || !version.m_Tag.empty()) {
        text += " |";
        if (!version.m_Revision.empty()) {
            text += " Revision:" + version.m_Revision;
        }
        if (!version.m_Tag.empty()) {
            text += " Tag:" + version.m_Tag;
        }
    }
    if (!version.m_Extra.empty()) {
        text += " | " + version.m_Extra;
    }
    return text;
}

std::string Tag::describe(const Version& version) {
    const char* name = kindName(version.m_Kind);
    const std::string kind =
        name != nullptr ? name : "UNKNOWN<" + std::to_string(version.m_Kind) + ">";
    return kind + ": " + version.m_Name + " | " + toString(version);
}

void Tag::logAll() {
    static log::ContextStandard s_Log(typeid(Tag), nullptr);
    const unsigned int count = getCount();
    for (unsigned int i = 0; i < count; ++i) {
        s_Log.debug("VERSION [%zu/%zu] %s", static_cast<size_t>(i + 1), static_cast<size_t>(count),
                    describe(get(i)).c_str());
    }
}

const char* Tag::buildDate() {
    return s_BuildDate;
}

const char* Tag::buildTime() {
    return s_BuildTime;
}

namespace {

// The records of this library, registered at load in this order. They live in this unit so that
// every program using tags (also one linked to the static archive) has them, and so that they
// come after the registry's own static data.
const Tag s_LoggingTag(Version(Version::LIBRARY, "qel_logging", QEL_BUILD_REVISION,
                               QEL_BUILD_RELEASE_TAG));
const Tag s_BaseTag(Version(Version::LIBRARY, "qelbase", QEL_BUILD_REVISION,
                            QEL_BUILD_RELEASE_TAG));

}  // namespace

}  // namespace qel::base::version
