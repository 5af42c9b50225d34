#pragma once

#include "backend/nvapp.h"
#include "backend/nvdisplaymode.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Reading the XML documents a host's control protocol answers with.
namespace NvXml {

// Throws GfeHttpResponseException unless the root element reports status 200.
void verifyResponseStatus(const QString& xml);

// The text of the first element named tagName: null when there is none,
// empty (not null) when the element is.
QString getXmlString(const QString& xml, const QString& tagName);
QByteArray getXmlStringFromHex(const QString& xml, const QString& tagName);

// The running game's id, or 0 when the host is not busy.
int getCurrentGame(const QString& serverInfo);
// Whether serverinfo comes from the vendor's own host software.
bool isNvidiaHostSoftware(const QString& serverInfo);
QList<NvDisplayMode> getDisplayModeList(const QString& serverInfo);

// The apps of an applist reply; throws std::runtime_error when an entry
// lacks its id or title.
QList<NvApp> parseAppList(const QString& appListXml);

} // namespace NvXml
