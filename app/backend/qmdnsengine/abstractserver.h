// The transport the browser and resolver send through and listen to.
#pragma once

#include "message.h"

#include <QObject>

namespace QMdnsEngine {

class AbstractServer : public QObject {
    Q_OBJECT

public:
    explicit AbstractServer(QObject* parent = nullptr);

    // To the message's own address and port.
    virtual void sendMessage(const Message& message) = 0;
    // To both mDNS groups on every multicast interface.
    virtual void sendMessageToAll(const Message& message) = 0;

signals:
    void messageReceived(const QMdnsEngine::Message& message);
    void error(const QString& message);
};

} // namespace QMdnsEngine
