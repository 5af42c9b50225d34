// One discovered service instance, as the browser reports it.
#pragma once

#include <QByteArray>
#include <QMap>

namespace QMdnsEngine {

class ServicePrivate;

class Service {
public:
    Service();
    Service(const Service& other);
    Service& operator=(const Service& other);
    virtual ~Service();

    // The host name is not compared: a service whose target alone moved is
    // still the same service to its users.
    bool operator==(const Service& other) const;
    bool operator!=(const Service& other) const { return !(*this == other); }

    QByteArray type() const;
    void setType(const QByteArray& type);
    QByteArray name() const;
    void setName(const QByteArray& name);
    QByteArray hostname() const;
    void setHostname(const QByteArray& hostname);
    quint16 port() const;
    void setPort(quint16 port);
    QMap<QByteArray, QByteArray> attributes() const;
    void setAttributes(const QMap<QByteArray, QByteArray>& attributes);
    void addAttribute(const QByteArray& key, const QByteArray& value);

private:
    ServicePrivate* const d;
};

} // namespace QMdnsEngine
