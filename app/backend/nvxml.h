#pragma once

#include "backend/nvapp.h"
#include "backend/nvdisplaymode.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

// Reading the XML documents a host's control protocol answers with.
namespace NvXml {

// What a reply may hold. Real replies have at most four attributes on a tag
// and a few thousand elements (an application list of some hundred games).
// Anything beyond is refused by a scan of the text before Qt's reader sees
// it: that reader checks a tag's attributes for duplicates in quadratic time.
constexpr int kMaxAttributesPerTag = 64;
constexpr int kMaxElements = 65536;

// One reply, read once into a record; every getter reads the record.
// A reply over the bounds above, or carrying a document type declaration
// (entity and attribute-default declarations: no host sends one), is
// refused unread: its status check throws and every getter finds nothing.
class Reply
{
public:
    explicit Reply(const QString& xml);

    // Throws GfeHttpResponseException unless the root element reports status 200.
    void verifyStatus() const;

    // The text of the first element named tagName (up to its first child
    // element): null when there is none, empty (not null) when the element is.
    QString text(const QString& tagName) const;
    QByteArray textFromHex(const QString& tagName) const;

    // The running game's id, or 0 when the host is not busy.
    int currentGame() const;
    // Whether serverinfo comes from the vendor's own host software.
    bool isNvidiaHostSoftware() const;
    QList<NvDisplayMode> displayModes() const { return m_DisplayModes; }
    // The apps of an applist reply; throws std::runtime_error when an entry
    // lacks its id or title.
    QList<NvApp> appList() const;

    // Why the reply was refused unread; empty when it was read.
    QString refusal() const { return m_Refusal; }

private:
    void read(const QString& xml);

    QString m_Refusal;
    bool m_HasRoot = false;
    QString m_StatusCode;
    QString m_StatusMessage;
    // The text of the first element of each name.
    QHash<QString, QString> m_FirstTexts;
    QList<NvDisplayMode> m_DisplayModes;
    QList<NvApp> m_Apps;
    bool m_AppListInvalid = false;
};

// Each of these reads the whole reply for its one answer; callers that need
// several answers from one reply make a Reply.
void verifyResponseStatus(const QString& xml);
QString getXmlString(const QString& xml, const QString& tagName);
QByteArray getXmlStringFromHex(const QString& xml, const QString& tagName);
int getCurrentGame(const QString& serverInfo);
bool isNvidiaHostSoftware(const QString& serverInfo);
QList<NvDisplayMode> getDisplayModeList(const QString& serverInfo);
QList<NvApp> parseAppList(const QString& appListXml);

} // namespace NvXml
