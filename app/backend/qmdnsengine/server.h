// The mDNS transport: one IPv4 and one IPv6 socket on port 5353, kept in the
// mDNS groups of every multicast interface.
#pragma once

#include "abstractserver.h"

namespace QMdnsEngine {

class ServerPrivate;

class Server : public AbstractServer {
    Q_OBJECT

public:
    explicit Server(QObject* parent = nullptr);

    void sendMessage(const Message& message) override;
    void sendMessageToAll(const Message& message) override;

private:
    ServerPrivate* const d;
};

} // namespace QMdnsEngine
