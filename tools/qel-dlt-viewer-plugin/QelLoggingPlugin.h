#pragma once

#include <QByteArray>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

#include "ViewerDecoder.h"
#include "plugininterface.h"

namespace qel::tools::viewer {

// dlt-viewer plugin for the records of the qel logging library: a decoder plugin that shows
// them through the decoding library qel-dlt-decode uses, and a viewer plugin, because names
// and fragment sets are learnt from the whole file before the first message is shown (the
// viewer hands a viewer plugin the files it opens) and its panel shows what was learnt and
// the selected record in full.
class QelLoggingPlugin : public QObject,
                         public QDLTPluginInterface,
                         public QDLTPluginDecoderInterface,
                         public QDltPluginViewerInterface {
    Q_OBJECT
    Q_INTERFACES(QDLTPluginInterface)
    Q_INTERFACES(QDLTPluginDecoderInterface)
    Q_INTERFACES(QDltPluginViewerInterface)
    Q_PLUGIN_METADATA(IID "org.qel.logging.DltViewerPlugin")

public:
    QelLoggingPlugin();
    ~QelLoggingPlugin() override;

    // QDLTPluginInterface
    QString name() override;
    QString description() override;
    QString pluginVersion() override;
    QString pluginInterfaceVersion() override;
    QString error() override;
    bool loadConfig(QString filename) override;
    bool saveConfig(QString filename) override;
    QStringList infoConfig() override;

    // QDLTPluginDecoderInterface
    bool isMsg(QDltMsg& msg, int triggeredByUser) override;
    bool decodeMsg(QDltMsg& msg, int triggeredByUser) override;

    // QDltPluginViewerInterface
    QWidget* initViewer() override;
    void initFileStart(QDltFile* file) override;
    void initMsg(int index, QDltMsg& msg) override;
    void initMsgDecoded(int index, QDltMsg& msg) override;
    void initFileFinish() override;
    void updateFileStart() override;
    void updateMsg(int index, QDltMsg& msg) override;
    void updateMsgDecoded(int index, QDltMsg& msg) override;
    void updateFileFinish() override;
    void selectedIdxMsg(int index, QDltMsg& msg) override;
    void selectedIdxMsgDecoded(int index, QDltMsg& msg) override;

private:
    // Loads the settings from `path` (the default file when empty); false on problems.
    bool applySettings(const QString& path);
    // What the viewer shows of `msg`; the last answer is kept, because the viewer asks isMsg
    // and then decodeMsg for the same message.
    ViewedMessage view(const QDltMsg& msg);
    void showPanel(const QString& selected);

    ViewerDecoder m_Decoder;
    std::mutex m_Mutex;  // guards what follows
    QString m_Error;
    QString m_SettingsPath;
    std::vector<std::string> m_DescriptorSets;
    size_t m_ApplicationTypes = 0;
    std::vector<std::string> m_Problems;
    QByteArray m_LastBytes;
    ViewedMessage m_LastView;
    QPointer<QPlainTextEdit> m_Panel;
};

}  // namespace qel::tools::viewer
