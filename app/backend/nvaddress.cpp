/*
 * Keeps an address as plain text with a port, so a name and a numeric address are held alike.
 * Whether it is null depends on the text alone, whatever the port.
 */
#include "backend/nvaddress.h"

NvAddress::NvAddress()
    : m_Port(0)
{
}

NvAddress::NvAddress(QString address, unsigned short port)
    : m_Address(address), m_Port(port)
{
}

NvAddress::NvAddress(QHostAddress address, unsigned short port)
    : m_Address(address.toString()), m_Port(port)
{
}

QString NvAddress::address() const
{
    return m_Address;
}

void NvAddress::setAddress(QString address)
{
    m_Address = address;
}

void NvAddress::setAddress(QHostAddress address)
{
    m_Address = address.toString();
}

unsigned short NvAddress::port() const
{
    return m_Port;
}

void NvAddress::setPort(unsigned short port)
{
    m_Port = port;
}

bool NvAddress::isNull() const
{
    return m_Address.isEmpty();
}

QString NvAddress::toString() const
{
    if (isNull()) {
        return "<NULL>";
    }

    // Parsed just to detect IPv6, whose colons need brackets before the port: "::1" with port 80
    // gives "[::1]:80". A host name fails to parse and takes the plain form.
    QHostAddress parsed(m_Address);
    if (parsed.protocol() == QAbstractSocket::IPv6Protocol) {
        return QString("[%1]:%2").arg(m_Address).arg(m_Port);
    }
    return QString("%1:%2").arg(m_Address).arg(m_Port);
}

bool NvAddress::operator==(const NvAddress& other) const
{
    return m_Address == other.m_Address && m_Port == other.m_Port;
}

bool NvAddress::operator!=(const NvAddress& other) const
{
    return !operator==(other);
}
