/*
 * Keeps the message, after stripQueries(), as UTF-8 bytes in the object, so the pointer from
 * what() stays valid as long as the exception does.
 */
#include "backend/gfehttpresponseexception.h"

#include "backend/stripqueries.h"

GfeHttpResponseException::GfeHttpResponseException(int statusCode, QString message)
    : m_StatusCode(statusCode), m_StatusMessage(stripQueries(message).toUtf8())
{
}

const char* GfeHttpResponseException::what() const noexcept
{
    return m_StatusMessage.constData();
}

QString GfeHttpResponseException::formatErrorText() const
{
    return QString("%1 (Error %2)").arg(QString::fromUtf8(m_StatusMessage)).arg(m_StatusCode);
}
