#include "backend/nvxml.h"

#include "backend/gfehttpresponseexception.h"

#include <QCoreApplication>
#include <QXmlStreamReader>
#include <QtDebug>

#include <stdexcept>

namespace NvXml {

void verifyResponseStatus(const QString& xml)
{
    QXmlStreamReader xmlReader(xml);

    while (!xmlReader.atEnd()) {
        if (xmlReader.readNext() != QXmlStreamReader::StartElement ||
            xmlReader.name() != QLatin1String("root")) {
            continue;
        }

        bool ok = false;
        uint statusCode = xmlReader.attributes().value("status_code").toUInt(&ok);
        if (!ok) {
            statusCode = 0;
        }
        if (statusCode == 200) {
            return;
        }

        QString statusMessage = xmlReader.attributes().value("status_message").toString();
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

    throw GfeHttpResponseException(-1, "Malformed XML (missing root element)");
}

QString getXmlString(const QString& xml, const QString& tagName)
{
    QXmlStreamReader xmlReader(xml);

    while (!xmlReader.atEnd()) {
        if (xmlReader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        if (xmlReader.name() == tagName) {
            QString text = xmlReader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
            return text.isNull() ? QString("") : text;
        }
    }

    return QString();
}

QByteArray getXmlStringFromHex(const QString& xml, const QString& tagName)
{
    QString str = getXmlString(xml, tagName);
    if (str.isNull()) {
        return QByteArray();
    }
    return QByteArray::fromHex(str.toUtf8());
}

int getCurrentGame(const QString& serverInfo)
{
    QString serverState = getXmlString(serverInfo, "state");
    if (serverState.endsWith("_SERVER_BUSY")) {
        return getXmlString(serverInfo, "currentgame").toInt();
    }
    return 0;
}

bool isNvidiaHostSoftware(const QString& serverInfo)
{
    return getXmlString(serverInfo, "state").contains("MJOLNIR");
}

QList<NvDisplayMode> getDisplayModeList(const QString& serverInfo)
{
    QXmlStreamReader xmlReader(serverInfo);
    QList<NvDisplayMode> modes;

    while (!xmlReader.atEnd()) {
        if (xmlReader.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        QStringView name = xmlReader.name();
        if (name == QLatin1String("DisplayMode")) {
            modes.append(NvDisplayMode());
        }
        else if (modes.isEmpty()) {
            continue;
        }
        else if (name == QLatin1String("Width")) {
            modes.last().width = xmlReader.readElementText().toInt();
        }
        else if (name == QLatin1String("Height")) {
            modes.last().height = xmlReader.readElementText().toInt();
        }
        else if (name == QLatin1String("RefreshRate")) {
            modes.last().refreshRate = xmlReader.readElementText().toInt();
        }
    }

    return modes;
}

QList<NvApp> parseAppList(const QString& appListXml)
{
    QList<NvApp> apps;
    auto checkLast = [&apps]() {
        if (!apps.isEmpty() && (apps.last().id == 0 || apps.last().name.isNull())) {
            qWarning() << "Invalid applist XML";
            throw std::runtime_error("Invalid applist XML");
        }
    };

    QXmlStreamReader xml(appListXml);
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) {
            continue;
        }
        QStringView name = xml.name();
        if (name == QLatin1String("App")) {
            checkLast();
            apps.append(NvApp());
        }
        else if (apps.isEmpty()) {
            continue;
        }
        else if (name == QLatin1String("ID")) {
            apps.last().id = xml.readElementText().toInt();
        }
        else if (name == QLatin1String("AppTitle")) {
            QString title = xml.readElementText();
            apps.last().name = title.isNull() ? QString("") : title;
        }
        else if (name == QLatin1String("IsHdrSupported")) {
            apps.last().hdrSupported = xml.readElementText() == QLatin1String("1");
        }
        else if (name == QLatin1String("IsAppCollectorGame")) {
            apps.last().appCollectorGame = xml.readElementText() == QLatin1String("1");
        }
    }
    checkLast();

    return apps;
}

} // namespace NvXml
