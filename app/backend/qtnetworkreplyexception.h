#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>

// The transport failed.
class QtNetworkReplyException : public std::exception
{
public:
    QtNetworkReplyException(QNetworkReply::NetworkError error, QString message);

    const char* what() const noexcept override;
    QNetworkReply::NetworkError getError() const { return m_Error; }
    QString getErrorText() const { return QString::fromUtf8(m_ErrorText); }
    QString formatErrorText() const;

private:
    QNetworkReply::NetworkError m_Error;
    QByteArray m_ErrorText;
};
