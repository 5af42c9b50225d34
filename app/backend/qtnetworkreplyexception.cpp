#include "backend/qtnetworkreplyexception.h"

#include "backend/stripqueries.h"

QtNetworkReplyException::QtNetworkReplyException(QNetworkReply::NetworkError error, QString message)
    : m_Error(error), m_ErrorText(stripQueries(message).toUtf8())
{
}

const char* QtNetworkReplyException::what() const noexcept
{
    return m_ErrorText.constData();
}

QString QtNetworkReplyException::formatErrorText() const
{
    return QString("%1 (Error %2)").arg(QString::fromUtf8(m_ErrorText)).arg(static_cast<int>(m_Error));
}
