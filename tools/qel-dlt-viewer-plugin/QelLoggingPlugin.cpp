/*
 * Connects dlt-viewer to a ViewerDecoder. When files are opened, initFileStart() has the decoder
 * read them in whole, and later updates let it catch up, so view() can answer for a single message
 * with names and fragment sets already learnt. isMsg(), decodeMsg() and selectedIdxMsg() all ask
 * view(), which keeps its last answer. applySettings() swaps the decoder's types and stores what
 * infoConfig() and the panel report. m_Mutex guards the plugin's own strings and the kept answer,
 * and is released before the decoder, which has its own lock, is called.
 */
#include "QelLoggingPlugin.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>

#include <exception>

#include "PluginSettings.h"
#include "dltdecode/TypeRegistry.h"

namespace qel::tools::viewer {

namespace {

constexpr const char* kName = "QEL Logging Plugin";
constexpr const char* kVersion = "1.0.0";
constexpr int kStorageHeaderSize = 16;

// The message from HTYP on: the viewer keeps the storage header in front of the header.
QByteArray messageBytes(const QDltMsg& msg) {
    // The result must equal what the decoder read from the file byte for byte, because the decoder
    // finds a message again by hash and size. A 30-byte header that starts with the pattern is cut
    // to 14 bytes; one without it is kept whole.
    QByteArray bytes = msg.getHeader();
    if (bytes.size() >= kStorageHeaderSize && bytes.startsWith(QByteArray("DLT\x01", 4)))
        bytes.remove(0, kStorageHeaderSize);
    bytes.append(msg.getPayload());
    return bytes;
}

QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// A path as people write it, with ~ for the home directory.
QString shortPath(const QString& path) {
    // The added slash keeps a sibling directory out: with home /home/me, /home/me/x.conf becomes
    // ~/x.conf, but /home/me2/x.conf stays. The size test leaves paths alone when home is just
    // "/".
    const QString home = QDir::homePath();
    if (home.size() > 1 && path.startsWith(home + '/'))
        return '~' + path.mid(home.size());
    return path;
}

}  // namespace

// The decoder needs a registry from the start, so it gets the built-in types until applySettings()
// replaces them.
QelLoggingPlugin::QelLoggingPlugin()
    : m_Decoder(
          std::make_shared<dltdecode::TypeRegistry>(dltdecode::TypeRegistry::withBuiltinTypes())) {
    applySettings(QString());
}

QelLoggingPlugin::~QelLoggingPlugin() = default;

QString QelLoggingPlugin::name() {
    return kName;
}

QString QelLoggingPlugin::description() {
    return "Records of the qel logging library: context and thread names, texts and notes "
           "without the tender, protobuf records reassembled, inflated and decoded";
}

QString QelLoggingPlugin::pluginVersion() {
    return kVersion;
}

QString QelLoggingPlugin::pluginInterfaceVersion() {
    return PLUGIN_INTERFACE_VERSION;
}

QString QelLoggingPlugin::error() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Error;
}

bool QelLoggingPlugin::applySettings(const QString& path) {
    // A missing default file is no problem, but a path the viewer names is read in any case, so
    // that its absence is reported.
    const bool isDefault = path.isEmpty();
    const QString file =
        isDefault ? text(defaultSettingsPath(QDir::homePath().toStdString())) : path;
    PluginSettings settings;
    std::vector<std::string> problems;
    // Without a configuration file of its own the plugin knows the library's types only.
    if (!isDefault || QFileInfo::exists(file))
        readSettings(file.toStdString(), settings, problems);
    size_t applicationTypes = 0;
    std::shared_ptr<const dltdecode::TypeRegistry> types;
    // Bad descriptor sets are reported through `problems`. An exception falls back to the built-in
    // types, so the decoder is handed a usable registry either way.
    try {
        types = buildTypes(settings, problems, applicationTypes);
    } catch (const std::exception& e) {
        problems.push_back(std::string("cannot load the descriptor sets: ") + e.what());
        types =
            std::make_shared<dltdecode::TypeRegistry>(dltdecode::TypeRegistry::withBuiltinTypes());
    }
    m_Decoder.setTypes(types);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_SettingsPath = file;
    m_DescriptorSets = settings.descriptorSets;
    m_ApplicationTypes = applicationTypes;
    m_Problems = problems;
    // The problems replace any earlier error, one per line; a load without problems leaves the
    // error empty.
    m_Error.clear();
    for (const std::string& problem : problems)
        m_Error += (m_Error.isEmpty() ? "" : "\n") + text(problem);
    return problems.empty();
}

bool QelLoggingPlugin::loadConfig(QString filename) {
    const bool ok = applySettings(filename);
    showPanel(QString());
    return ok;
}

bool QelLoggingPlugin::saveConfig(QString filename) {
    PluginSettings settings;
    {
        // Copied under the lock so that the slow file write runs without it.
        std::lock_guard<std::mutex> lock(m_Mutex);
        settings.descriptorSets = m_DescriptorSets;
    }
    QFile out(filename);
    const std::string content = formatSettings(settings);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(content.data(), static_cast<qint64>(content.size())) !=
            static_cast<qint64>(content.size())) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Error = "cannot write " + filename + ": " + out.errorString();
        return false;
    }
    return true;
}

QStringList QelLoggingPlugin::infoConfig() {
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        lines << "configuration: " + shortPath(m_SettingsPath);
        for (const std::string& set : m_DescriptorSets)
            lines << "descriptor set: " + shortPath(text(set));
        lines << QString("application types: %1").arg(m_ApplicationTypes);
        for (const std::string& problem : m_Problems)
            lines << "problem: " + text(problem);
    }
    // Asked for after m_Mutex is released, so the two locks are not nested.
    lines << text(m_Decoder.statistics().summary());
    return lines;
}

ViewedMessage QelLoggingPlugin::view(const QDltMsg& msg) {
    const QByteArray bytes = messageBytes(msg);
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // An empty m_LastBytes means that no answer is kept, so an empty message does not match
        // it.
        if (!m_LastBytes.isEmpty() && bytes == m_LastBytes)
            return m_LastView;
    }
    // Decoding runs unlocked. Another thread may replace the kept answer meanwhile, which costs no
    // more than decoding a message again.
    ViewedMessage viewed;
    try {
        viewed = m_Decoder.view(reinterpret_cast<const uint8_t*>(bytes.constData()),
                                static_cast<size_t>(bytes.size()));
    } catch (const std::exception& e) {
        // Shown as the viewer shows it, rather than taking the viewer down.
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A failure is not kept as the last answer, so the message is tried again when next asked
        // for.
        m_Error = QString("cannot decode a message: ") + e.what();
        return ViewedMessage();
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Bytes and answer change under one lock, so a reader finds a matching pair.
    m_LastBytes = bytes;
    m_LastView = viewed;
    return viewed;
}

bool QelLoggingPlugin::isMsg(QDltMsg& msg, int) {
    return view(msg).ours;
}

bool QelLoggingPlugin::decodeMsg(QDltMsg& msg, int) {
    const ViewedMessage viewed = view(msg);
    if (!viewed.ours)
        return false;
    // Without a known context name the message keeps the context id it came with.
    if (!viewed.context.empty())
        msg.setCtid(text(viewed.context));
    // The original arguments give way to a single UTF-8 string holding the readable payload. A
    // message that is not ours has returned above unchanged.
    msg.clearArguments();
    QDltArgument argument;
    argument.setTypeInfo(QDltArgument::DltTypeInfoUtf8);
    argument.setEndianness(msg.getEndianness());
    argument.setData(QByteArray(viewed.payload.data(), static_cast<int>(viewed.payload.size())));
    msg.addArgument(argument);
    msg.setNumberOfArguments(1);
    return true;
}

QWidget* QelLoggingPlugin::initViewer() {
    auto* panel = new QPlainTextEdit();
    panel->setReadOnly(true);
    panel->setObjectName("qelLoggingPanel");
    // The caller gets the widget and may delete it; the QPointer then turns null and showPanel()
    // does nothing.
    m_Panel = panel;
    showPanel(QString());
    return panel;
}

void QelLoggingPlugin::initFileStart(QDltFile* file) {
    m_Decoder.clear();
    if (!file)
        return;
    // A file that cannot be opened does not stop the others; the failures are gathered into one
    // error text.
    QString errors;
    for (int i = 0; i < file->getNumberOfFiles(); ++i) {
        std::string error;
        if (!m_Decoder.addFile(file->getFileName(i).toStdString(), error))
            errors += (errors.isEmpty() ? "" : "\n") + text(error);
    }
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The same bytes may read differently now that other names and fragment sets are known.
    m_LastBytes.clear();
    if (!errors.isEmpty())
        m_Error = errors;
}

// Nothing is left to do per message, since initFileStart() has already read the files.
void QelLoggingPlugin::initMsg(int, QDltMsg&) {}

void QelLoggingPlugin::initMsgDecoded(int, QDltMsg&) {}

void QelLoggingPlugin::initFileFinish() {
    showPanel(QString());
}

void QelLoggingPlugin::updateFileStart() {
    m_Decoder.catchUp();
}

void QelLoggingPlugin::updateMsg(int, QDltMsg&) {
    // The viewer writes what it receives into its file before it hands it on.
    m_Decoder.catchUp();
}

void QelLoggingPlugin::updateMsgDecoded(int, QDltMsg&) {}

void QelLoggingPlugin::updateFileFinish() {
    showPanel(QString());
}

void QelLoggingPlugin::selectedIdxMsg(int, QDltMsg& msg) {
    const ViewedMessage viewed = view(msg);
    showPanel(viewed.ours ? text(viewed.line) : QString("not a record of the qel logging library"));
}

void QelLoggingPlugin::selectedIdxMsgDecoded(int, QDltMsg&) {}

void QelLoggingPlugin::showPanel(const QString& selected) {
    if (!m_Panel)
        return;
    // infoConfig() locks m_Mutex, which is not recursive, so showPanel() must be called without
    // holding it.
    QString content = infoConfig().join('\n');
    if (!selected.isEmpty())
        content = selected + "\n\n" + content;
    // The viewer may call from its indexing threads; widgets belong to the GUI thread.
    QPointer<QPlainTextEdit> panel = m_Panel;
    // The queued call runs later, so it carries its own copy of the text and tests the pointer
    // again in case the panel has gone by then.
    QMetaObject::invokeMethod(
        panel,
        [panel, content]() {
            if (panel)
                panel->setPlainText(content);
        },
        Qt::QueuedConnection);
}

}  // namespace qel::tools::viewer
