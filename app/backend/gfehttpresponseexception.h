#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// The host answered with an error status, or its answer or TLS session was
// unacceptable.
class GfeHttpResponseException : public std::exception
{
public:
    GfeHttpResponseException(int statusCode, QString message);

    const char* what() const noexcept override;
    int getStatusCode() const { return m_StatusCode; }
    QString getStatusMessage() const { return QString::fromUtf8(m_StatusMessage); }
    QString formatErrorText() const;

private:
    int m_StatusCode;
    QByteArray m_StatusMessage;
};
