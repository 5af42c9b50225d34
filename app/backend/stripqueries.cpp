#include "backend/stripqueries.h"

#include <QRegularExpression>

QString stripQueries(QString text)
{
    static const QRegularExpression query(QStringLiteral("(\\b[A-Za-z][A-Za-z0-9+.-]*://[^\\s?#\"']*)\\?[^\\s\"']*"));
    return text.replace(query, QStringLiteral("\\1"));
}
