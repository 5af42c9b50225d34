#include "server.h"
#include "dns.h"
#include "mdns.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QTimer>
#include <QUdpSocket>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace QMdnsEngine {

namespace {

constexpr int RebindIntervalMs = 60000;

QList<QNetworkInterface> multicastInterfaces()
{
    QList<QNetworkInterface> result;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (iface.flags() & QNetworkInterface::CanMulticast) {
            result.append(iface);
        }
    }
    return result;
}

bool inSubnetOf(const QHostAddress& address, const QNetworkInterface& iface)
{
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
        if (entry.prefixLength() >= 0 && address.isInSubnet(entry.ip(), entry.prefixLength())) {
            return true;
        }
    }
    return false;
}

// mDNS answers are only taken from the local link (RFC 6762 section 11):
// the sender lies in a subnet of the interface that received the datagram,
// or is IPv6 link-local.
bool isOnLink(QHostAddress sender, int interfaceIndex)
{
    bool mapped = false;
    const quint32 ipv4 = sender.toIPv4Address(&mapped);
    if (mapped) {
        sender = QHostAddress(ipv4);
    }
    if (sender.protocol() == QAbstractSocket::IPv6Protocol && sender.isInSubnet(QHostAddress("fe80::"), 10)) {
        return true;
    }
    if (interfaceIndex > 0) {
        const QNetworkInterface iface = QNetworkInterface::interfaceFromIndex(interfaceIndex);
        if (iface.isValid()) {
            return inSubnetOf(sender, iface);
        }
    }
    // The receiving interface is unknown: any local subnet will do.
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (inSubnetOf(sender, iface)) {
            return true;
        }
    }
    return false;
}

} // namespace

class ServerPrivate : public QObject {
    Q_OBJECT

public:
    explicit ServerPrivate(Server* server) : QObject(server), server(server)
    {
        connect(&timer, &QTimer::timeout, this, &ServerPrivate::onTimeout);
        connect(&ipv4Socket, &QUdpSocket::readyRead, this, &ServerPrivate::onReadyRead);
        connect(&ipv6Socket, &QUdpSocket::readyRead, this, &ServerPrivate::onReadyRead);
        timer.setInterval(RebindIntervalMs);
        timer.setSingleShot(true);
        onTimeout();
    }

    bool bindSocket(QUdpSocket& socket, const QHostAddress& address)
    {
        if (socket.state() == QAbstractSocket::BoundState) {
            return true;
        }
        if (socket.bind(address, MdnsPort, QAbstractSocket::ShareAddress)) {
            return true;
        }
        const int one = 1;
        if (::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
            emit server->error(QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        if (!socket.bind(address, MdnsPort, QAbstractSocket::ReuseAddressHint)) {
            emit server->error(socket.errorString());
            return false;
        }
        return true;
    }

public slots:
    void onTimeout()
    {
        const bool ipv4Bound = bindSocket(ipv4Socket, QHostAddress::AnyIPv4);
        const bool ipv6Bound = bindSocket(ipv6Socket, QHostAddress::AnyIPv6);
        if (ipv4Bound || ipv6Bound) {
            // Repeated on every run so that new interfaces are joined too.
            for (const QNetworkInterface& iface : multicastInterfaces()) {
                if (ipv4Bound) {
                    ipv4Socket.joinMulticastGroup(MdnsIpv4Address, iface);
                }
                if (ipv6Bound) {
                    ipv6Socket.joinMulticastGroup(MdnsIpv6Address, iface);
                }
            }
        }
        timer.start();
    }

    void onReadyRead()
    {
        QUdpSocket* socket = qobject_cast<QUdpSocket*>(sender());
        if (socket == nullptr || !socket->hasPendingDatagrams()) {
            return;
        }
        const QNetworkDatagram datagram = socket->receiveDatagram();
        if (!datagram.isValid() || !isOnLink(datagram.senderAddress(), int(datagram.interfaceIndex()))) {
            return;
        }
        Message message;
        if (!fromPacket(datagram.data(), message)) {
            return;
        }
        message.setAddress(datagram.senderAddress());
        message.setPort(quint16(datagram.senderPort()));
        emit server->messageReceived(message);
    }

public:
    QTimer timer;
    QUdpSocket ipv4Socket;
    QUdpSocket ipv6Socket;
    Server* server;
};

Server::Server(QObject* parent) : AbstractServer(parent), d(new ServerPrivate(this)) {}

void Server::sendMessage(const Message& message)
{
    QByteArray packet;
    toPacket(message, packet);
    if (message.address().protocol() == QAbstractSocket::IPv4Protocol) {
        d->ipv4Socket.writeDatagram(packet, message.address(), message.port());
    } else {
        d->ipv6Socket.writeDatagram(packet, message.address(), message.port());
    }
}

void Server::sendMessageToAll(const Message& message)
{
    QByteArray packet;
    toPacket(message, packet);
    for (const QNetworkInterface& iface : multicastInterfaces()) {
        d->ipv4Socket.setMulticastInterface(iface);
        d->ipv4Socket.writeDatagram(packet, MdnsIpv4Address, MdnsPort);
        d->ipv6Socket.setMulticastInterface(iface);
        d->ipv6Socket.writeDatagram(packet, MdnsIpv6Address, MdnsPort);
    }
}

} // namespace QMdnsEngine

#include "server.moc"
