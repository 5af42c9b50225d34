#pragma once

#include <QHostAddress>
#include <QString>

// One way of reaching a host: an address text and its HTTP control port.
class NvAddress
{
public:
    NvAddress();
    NvAddress(QString address, unsigned short port);
    NvAddress(QHostAddress address, unsigned short port);

    QString address() const;
    void setAddress(QString address);
    void setAddress(QHostAddress address);

    unsigned short port() const;
    void setPort(unsigned short port);

    bool isNull() const;
    QString toString() const;

    bool operator==(const NvAddress& other) const;
    bool operator!=(const NvAddress& other) const;

private:
    QString m_Address;
    unsigned short m_Port;
};
