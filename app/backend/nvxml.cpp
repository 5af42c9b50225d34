#include "backend/nvxml.h"

#include "backend/gfehttpresponseexception.h"

#include <QCoreApplication>
#include <QStringView>
#include <QXmlStreamReader>
#include <QtDebug>

#include <stdexcept>
#include <vector>

namespace NvXml {

namespace {

// Why the text must not reach Qt's reader; empty when it may. Walks the
// markup once: comments, character data and processing instructions are
// skipped whole, every start tag is counted, and within one its attributes
// are counted by their '=' outside quoted values (a '>' inside a value does
// not end the tag). A tag Qt would find malformed may be counted too high,
// never too low.
QString scanBounds(const QString& xml)
{
    const QStringView text(xml);
    const qsizetype size = text.size();
    int elements = 0;

    qsizetype i = 0;
    while ((i = text.indexOf(u'<', i)) >= 0) {
        const QStringView rest = text.mid(i);
        qsizetype end;
        if (rest.startsWith(u"<!--")) {
            end = text.indexOf(u"-->", i + 4);
            i = end < 0 ? size : end + 3;
        }
        else if (rest.startsWith(u"<![CDATA[")) {
            end = text.indexOf(u"]]>", i + 9);
            i = end < 0 ? size : end + 3;
        }
        else if (rest.startsWith(u"<?")) {
            end = text.indexOf(u"?>", i + 2);
            i = end < 0 ? size : end + 2;
        }
        else if (rest.startsWith(u"<!")) {
            return QStringLiteral("document type declaration");
        }
        else if (rest.startsWith(u"</")) {
            end = text.indexOf(u'>', i + 2);
            i = end < 0 ? size : end + 1;
        }
        else {
            if (++elements > kMaxElements) {
                return QStringLiteral("too many elements");
            }
            int attributes = 0;
            char16_t quote = 0;
            qsizetype k = i + 1;
            for (; k < size; k++) {
                const char16_t c = text[k].unicode();
                if (quote != 0) {
                    if (c == quote) {
                        quote = 0;
                    }
                }
                else if (c == u'"' || c == u'\'') {
                    quote = c;
                }
                else if (c == u'=') {
                    if (++attributes > kMaxAttributesPerTag) {
                        return QStringLiteral("too many attributes");
                    }
                }
                else if (c == u'>') {
                    break;
                }
            }
            i = k + 1;
        }
    }
    return QString();
}

} // namespace

Reply::Reply(const QString& xml)
{
    m_Refusal = scanBounds(xml);
    if (m_Refusal.isEmpty()) {
        read(xml);
    }
}

// One pass gives what a reader per question would: the first element of a
// name with its text up to its first child, and the display modes and apps
// as a reader that reads each value element's text would collect them (a
// value element with a child element ends that reader's walk).
void Reply::read(const QString& xml)
{
    struct OpenElement {
        QString name;
        QString text;
        // No child element yet: its text is still being collected.
        bool collecting = true;
        bool first = false;
    };
    std::vector<OpenElement> open;
    bool modesStopped = false;
    bool appsStopped = false;

    // The element's own text is complete: cut by a child element or by the
    // document breaking off, or ended with the element.
    auto textComplete = [&](OpenElement& element, bool cut) {
        if (!element.collecting) {
            return;
        }
        element.collecting = false;
        const QString value = element.text.isNull() ? QString("") : element.text;
        if (element.first) {
            m_FirstTexts.insert(element.name, value);
        }

        const QString& name = element.name;
        if (!modesStopped && !m_DisplayModes.isEmpty()) {
            bool used = true;
            if (name == QLatin1String("Width")) {
                m_DisplayModes.last().width = value.toInt();
            }
            else if (name == QLatin1String("Height")) {
                m_DisplayModes.last().height = value.toInt();
            }
            else if (name == QLatin1String("RefreshRate")) {
                m_DisplayModes.last().refreshRate = value.toInt();
            }
            else {
                used = false;
            }
            modesStopped = used && cut;
        }
        if (!appsStopped && !m_Apps.isEmpty()) {
            bool used = true;
            if (name == QLatin1String("ID")) {
                m_Apps.last().id = value.toInt();
            }
            else if (name == QLatin1String("AppTitle")) {
                m_Apps.last().name = value;
            }
            else if (name == QLatin1String("IsHdrSupported")) {
                m_Apps.last().hdrSupported = value == QLatin1String("1");
            }
            else if (name == QLatin1String("IsAppCollectorGame")) {
                m_Apps.last().appCollectorGame = value == QLatin1String("1");
            }
            else {
                used = false;
            }
            appsStopped = used && cut;
        }
    };

    // Namespaces are not part of the protocol; resolving prefixes would walk
    // every declaration in scope for each tag.
    QXmlStreamReader reader(xml);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (!open.empty()) {
                textComplete(open.back(), true);
            }
            OpenElement element;
            element.name = reader.name().toString();
            if (!m_FirstTexts.contains(element.name)) {
                m_FirstTexts.insert(element.name, QString());
                element.first = true;
            }

            if (!m_HasRoot && element.name == QLatin1String("root")) {
                m_HasRoot = true;
                const QXmlStreamAttributes attributes = reader.attributes();
                m_StatusCode = attributes.value(QLatin1String("status_code")).toString();
                m_StatusMessage = attributes.value(QLatin1String("status_message")).toString();
            }
            if (!modesStopped && element.name == QLatin1String("DisplayMode")) {
                m_DisplayModes.append(NvDisplayMode());
            }
            if (!appsStopped && element.name == QLatin1String("App")) {
                if (!m_Apps.isEmpty() && (m_Apps.last().id == 0 || m_Apps.last().name.isNull())) {
                    m_AppListInvalid = true;
                    appsStopped = true;
                }
                else {
                    m_Apps.append(NvApp());
                }
            }
            open.push_back(std::move(element));
            break;
        }
        case QXmlStreamReader::Characters:
        case QXmlStreamReader::EntityReference:
            if (!open.empty() && open.back().collecting) {
                open.back().text += reader.text();
            }
            break;
        case QXmlStreamReader::EndElement:
            if (!open.empty()) {
                textComplete(open.back(), false);
                open.pop_back();
            }
            break;
        default:
            break;
        }
    }

    // A document that broke off leaves its innermost text cut.
    if (!open.empty()) {
        textComplete(open.back(), true);
    }
}

void Reply::verifyStatus() const
{
    if (!m_Refusal.isEmpty()) {
        qWarning() << "Refused XML reply:" << m_Refusal;
        throw GfeHttpResponseException(-1, "Malformed XML (" + m_Refusal + ")");
    }
    if (!m_HasRoot) {
        throw GfeHttpResponseException(-1, "Malformed XML (missing root element)");
    }

    bool ok = false;
    uint statusCode = m_StatusCode.toUInt(&ok);
    if (!ok) {
        statusCode = 0;
    }
    if (statusCode == 200) {
        return;
    }

    QString statusMessage = m_StatusMessage;
    if (statusCode != 401) {
        qWarning() << "Request failed:" << statusCode << statusMessage;
    }
    if (statusCode == 0xFFFFFFFFu && statusMessage == QLatin1String("Invalid")) {
        statusMessage = QCoreApplication::translate(
            "NvHTTP", "Missing audio capture device. Reinstalling GeForce Experience should resolve this error.");
        statusCode = 418;
    }
    throw GfeHttpResponseException(static_cast<int>(statusCode), statusMessage);
}

QString Reply::text(const QString& tagName) const
{
    return m_FirstTexts.value(tagName);
}

QByteArray Reply::textFromHex(const QString& tagName) const
{
    const QString str = text(tagName);
    if (str.isNull()) {
        return QByteArray();
    }
    return QByteArray::fromHex(str.toUtf8());
}

int Reply::currentGame() const
{
    if (text("state").endsWith("_SERVER_BUSY")) {
        return text("currentgame").toInt();
    }
    return 0;
}

bool Reply::isNvidiaHostSoftware() const
{
    return text("state").contains("MJOLNIR");
}

QList<NvApp> Reply::appList() const
{
    if (m_AppListInvalid || (!m_Apps.isEmpty() && (m_Apps.last().id == 0 || m_Apps.last().name.isNull()))) {
        qWarning() << "Invalid applist XML";
        throw std::runtime_error("Invalid applist XML");
    }
    return m_Apps;
}

void verifyResponseStatus(const QString& xml)
{
    Reply(xml).verifyStatus();
}

QString getXmlString(const QString& xml, const QString& tagName)
{
    return Reply(xml).text(tagName);
}

QByteArray getXmlStringFromHex(const QString& xml, const QString& tagName)
{
    return Reply(xml).textFromHex(tagName);
}

int getCurrentGame(const QString& serverInfo)
{
    return Reply(serverInfo).currentGame();
}

bool isNvidiaHostSoftware(const QString& serverInfo)
{
    return Reply(serverInfo).isNvidiaHostSoftware();
}

QList<NvDisplayMode> getDisplayModeList(const QString& serverInfo)
{
    return Reply(serverInfo).displayModes();
}

QList<NvApp> parseAppList(const QString& appListXml)
{
    return Reply(appListXml).appList();
}

} // namespace NvXml
