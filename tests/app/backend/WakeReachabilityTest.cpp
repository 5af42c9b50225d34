// Wake-on-LAN and the reachability test. Anything that sends beyond
// loopback runs inside a network namespace that the test makes for its
// own process (each test runs in a process of its own).
#include "backend/nvcomputer.h"

#include "HostTestSupport.h"

#include <QMap>
#include <QNetworkDatagram>
#include <QTcpServer>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace hosttest;

namespace {

// Six raw bytes, not text, as they appear in the packet.
const QByteArray kMac = QByteArray::fromHex("0A1B2C3D4E5F");

// Moves this process into a fresh network namespace with loopback up.
bool enterNetworkNamespace()
{
    // Needs root; otherwise unshare() is not even tried and the callers skip. Sockets opened and
    // commands run after this belong to the new namespace, where loopback starts out down.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    return std::system("ip link set lo up") == 0;
}

bool sh(const char* command)
{
    return std::system(command) == 0;
}

TEST(WakeOnLanTest, OnlineHostOrMissingMacSendsNothing)
{
    struct Case {
        NvComputer::ComputerState state;
        QByteArray mac;
        bool result;
        const char* warning;
    };
    // An online host counts as success although nothing is sent, while a missing MAC is a failure.
    // The online row has a MAC and both rows get an address, so neither lack can explain the
    // silence there.
    const Case cases[] = {
        {NvComputer::ComputerState::Online, kMac, true, "\"pc\" is already online"},
        {NvComputer::ComputerState::Offline, QByteArray(), false, "\"pc\" has no MAC address stored"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        NvComputer computer;
        computer.hostName = "pc";
        computer.state = c.state;
        computer.mac = c.mac;
        computer.manualAddress = NvAddress("127.0.0.1", 47989);
        EXPECT_EQ(computer.wake(), c.result);
        EXPECT_EQ(log.count(c.warning), 1) << log.lines().join("\n").toStdString();
        EXPECT_EQ(log.count("Sent WoL packet"), 0);
    }
}

TEST(WakeOnLanTest, MagicPacketReachesEveryPortInANamespace)
{
    if (!enterNetworkNamespace()) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    // An Ethernet-like interface with an IPv4 broadcast address and a default
    // route, so both broadcast targets leave (and loop back to our listeners).
    ASSERT_TRUE(sh("ip link add qva type veth peer name qvb && ip link set qva up && ip link set qvb up && "
                   "ip addr add 10.77.0.1/24 brd 10.77.0.255 dev qva && ip route add default dev qva"));

    // 9 and 47009 do not depend on the base port. The other five are base 47989 plus 9, 10, 11, 13
    // and 21.
    const QList<quint16> hostPorts = {9, 47009, 47998, 47999, 48000, 48002, 48010};
    // Base port 65530 wraps: 65539 -> 3 and so on.
    const QList<quint16> wrappedPorts = {9, 47009, 3, 4, 5, 7, 15};
    // The union has 12 ports, not 14, because 9 and 47009 are in both lists and each port gets one
    // listener.
    QList<quint16> allPorts = hostPorts;
    for (quint16 port : wrappedPorts) {
        if (!allPorts.contains(port)) {
            allPorts.append(port);
        }
    }
    std::vector<std::unique_ptr<QUdpSocket>> listeners;
    for (quint16 port : allPorts) {
        auto socket = std::make_unique<QUdpSocket>();
        // Bound before wake(), or the packets would find no receiver. AnyIPv4 lets one socket take
        // packets for both loopback addresses and both broadcast addresses. Ports below 1024 rely
        // on the root rights already checked.
        ASSERT_TRUE(socket->bind(QHostAddress::AnyIPv4, port)) << port;
        listeners.push_back(std::move(socket));
    }

    NvComputer computer;
    computer.hostName = "pc";
    computer.mac = kMac;
    computer.state = NvComputer::ComputerState::Offline;
    computer.manualAddress = NvAddress("127.0.0.1", 47989);
    computer.localAddress = NvAddress("127.0.0.2", 65530);
    ASSERT_TRUE(computer.wake());

    // (destination, port) -> packets.
    QMap<QPair<QString, quint16>, int> received;
    // Six 0xFF bytes and then the MAC 16 times: 6 + 16 * 6 = 102 bytes.
    QByteArray expected = QByteArray(6, '\xff');
    for (int i = 0; i < 16; i++) {
        expected += kMac;
    }
    // Each call drains what has arrived into received and returns the total so far, so repeated
    // calls add up rather than start again.
    const auto countReceived = [&] {
        int n = 0;
        for (auto& socket : listeners) {
            while (socket->hasPendingDatagrams()) {
                QNetworkDatagram datagram = socket->receiveDatagram();
                EXPECT_EQ(datagram.data().size(), 102);
                EXPECT_EQ(datagram.data(), expected);
                received[{datagram.destinationAddress().toString(), socket->localPort()}]++;
            }
        }
        for (int v : received) {
            n += v;
        }
        return n;
    };
    // Own addresses 7 + 7; each broadcast target 2 + 5 per base port.
    const int total = 7 + 7 + 2 * (2 + 5 + 5);
    // The total is 14 + 24 = 38. The wait ends at 38 or more, and the exact comparison after it
    // then fails on a surplus as well as on a shortfall.
    waitFor([&] { return countReceived() >= total; }, 5000);
    EXPECT_EQ(countReceived(), total);

    // Each own address gets only the ports of its own base, once each. value() gives 0 for a pair
    // that never arrived, so a lost packet shows up here by port.
    for (quint16 port : hostPorts) {
        EXPECT_EQ(received.value({"127.0.0.1", port}), 1) << port;
    }
    for (quint16 port : wrappedPorts) {
        EXPECT_EQ(received.value({"127.0.0.2", port}), 1) << port;
    }
    // Broadcasts cover both bases, but 9 and 47009 go out once per target, not once per base. With
    // the total fixed at 38, these checks leave no room for a packet to any other pair.
    for (const QString& broadcast : {QString("10.77.0.255"), QString("255.255.255.255")}) {
        for (quint16 port : allPorts) {
            EXPECT_EQ(received.value({broadcast, port}), 1) << broadcast.toStdString() << ":" << port;
        }
    }
}

TEST(ReachabilityTest, LoopbackListenerIsLanAndFailuresAreUnknown)
{
    QTcpServer server;
    // Port 0 lets the system pick a free one. Nothing has to accept the connection: the kernel
    // completes it while the server is listening.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    struct Case {
        NvAddress active;
        NvComputer::Reachability expected;
    };
    // Unknown covers both having no address at all and having one whose port refuses the
    // connection.
    const Case cases[] = {
        {NvAddress("127.0.0.1", server.serverPort()), NvComputer::Reachability::Lan},
        {NvAddress(), NvComputer::Reachability::Unknown},
        {NvAddress("127.0.0.1", closedPort()), NvComputer::Reachability::Unknown},
    };
    for (const Case& c : cases) {
        NvComputer computer;
        computer.activeAddress = c.active;
        EXPECT_EQ(computer.getActiveAddressReachability(), c.expected) << c.active.toString().toStdString();
    }
}

TEST(ReachabilityTest, SmallMtuLinkIsVpn)
{
    if (!enterNetworkNamespace()) {
        GTEST_SKIP() << "cannot make a network namespace here";
    }
    // The same loopback connection counts as Lan in the test above; here only the MTU differs, so
    // it is what turns the result to Vpn. The change stays inside the namespace and leaves the
    // machine's own loopback alone.
    ASSERT_TRUE(sh("ip link set lo mtu 1400"));
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    NvComputer computer;
    computer.activeAddress = NvAddress("127.0.0.1", server.serverPort());
    EXPECT_EQ(computer.getActiveAddressReachability(), NvComputer::Reachability::Vpn);
}

} // namespace
