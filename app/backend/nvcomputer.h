#pragma once

#include "backend/nvaddress.h"
#include "backend/nvapp.h"
#include "backend/nvhttp.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QReadWriteLock>
#include <QSettings>
#include <QSslCertificate>
#include <QString>

// Everything the client knows about one host PC.
class NvComputer
{
public:
    enum class ComputerState : int {
        Unknown = 0,
        Online = 1,
        Offline = 2,
    };

    enum class PairStatus : int {
        Unknown = 0,
        Paired = 1,
        NotPaired = 2,
    };

    enum class Reachability : int {
        Unknown = 0,
        Lan = 1,
        Vpn = 2,
    };

    NvComputer();
    explicit NvComputer(QSettings& settings);
    NvComputer(NvHTTP& http, QString serverInfo);

    // Copies take no lock: copy a record that others may be changing
    // through snapshot().
    NvComputer(const NvComputer& other);
    NvComputer& operator=(const NvComputer& other);

    // A copy taken under the record's read lock, for readers outside host
    // management (the session, the command line) while polling threads
    // update the record.
    NvComputer snapshot() const;

    void serialize(QSettings& settings, bool serializeApps) const;
    bool isEqualSerialized(const NvComputer& that) const;
    // What to store for this host when another process may have stored it
    // since this one last read or wrote the file: each persisted field keeps
    // this record's value where it differs from `base` (the host as this
    // process last read or wrote it), and takes `stored` (the host as the
    // file holds it now) where it does not. Locks nothing: call it on copies.
    NvComputer mergedForStore(const NvComputer& base, const NvComputer& stored) const;
    bool update(const NvComputer& that);
    bool updateAppList(QList<NvApp> newAppList);
    void sortAppList();
    void setRemoteAddress(QHostAddress address);
    QList<NvAddress> uniqueAddresses() const;

    // Sends Wake-on-LAN magic packets to every place the host might hear
    // them; blocks for name lookups. True without sending anything when the
    // host is online already; false without a MAC address or when nothing
    // could be sent.
    bool wake() const;
    // Whether the path to the active address is a plain LAN or a VPN-like
    // link; blocks for up to the connect time-out.
    Reachability getActiveAddressReachability() const;
    static const int kReachabilityTimeoutMs = 3000;
    // The host's default HTTP port; the streaming ports follow it.
    static const unsigned short kDefaultHttpPort = 47989;

    // A host's unique id names a directory of the box-art cache; only this
    // form is kept as it came, anything else is replaced by its SHA-256.
    static QString sanitizeUniqueId(const QString& uniqueId);
    static const int kMaxUniqueIdLength = 64;
    // Wake-on-LAN needs exactly one Ethernet address.
    static const int kMacLength = 6;
    // The most applications of one host read from the settings file: far
    // above any real library, and a bound on what a damaged size can cost.
    static constexpr int kMaxStoredApps = 10000;

    bool quitPending = false;
    ComputerState state = ComputerState::Unknown;
    PairStatus pairStatus = PairStatus::Unknown;
    NvAddress activeAddress;
    unsigned short httpsPort = 0;
    int currentGame = 0;
    QString gfeVersion;
    QString appVersion;
    QList<NvDisplayMode> displayModes;
    int maxLumaPixelsHEVC = 0;
    int serverCodecModeSupport = 0;
    QString gpuType;
    bool gfeVersionSupported = false;
    NvAddress localAddress;
    NvAddress remoteAddress;
    NvAddress ipv6Address;
    NvAddress manualAddress;
    QByteArray mac;
    QString hostName;
    bool customName = false;
    QString uuid;
    QSslCertificate serverCert;
    QList<NvApp> appList;
    bool nvidiaHostSoftware = false;
    mutable QReadWriteLock lock;
    unsigned short externalPort = 0;
    // Not stored: this record holds values of a serverinfo reply that did not
    // come over HTTPS from the host holding the pinned certificate (plain
    // HTTP, or the fallback after the host refused our certificate), so
    // nothing vouches for them. A merge passes the mark on.
    bool fromUnverifiedReply = false;
    // Not stored: no address answered the last poll, and at one of them the
    // host presented another certificate than the one pinned at pairing.
    // The record keeps its certificate; the host must be paired again.
    bool identityChanged = false;
};
