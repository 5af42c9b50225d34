/*
 * Keeps what is known about one host: loads it from settings, builds it from a server reply,
 * merges, saves, wakes and probes it. A record built from a reply is folded into an existing one
 * by update(), which holds back identity fields if the reply was not authenticated. The lock
 * guards the fields: snapshot(), serialize(), update() and the address and network methods take it
 * themselves, while assignment, comparison, mergedForStore() and the app list helpers leave it to
 * the caller. A new stored field needs a place in serialize(), the settings constructor,
 * operator=, isEqualSerialized() and mergedForStore().
 */
#include "backend/nvcomputer.h"

#include "backend/compatfetcher.h"
#include "backend/nvxml.h"
#include "settings/settingsfile.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QHostInfo>
#include <QMap>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QSet>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QReadLocker>
#include <QRegularExpression>
#include <QWriteLocker>

#include <algorithm>

// Keys are relative to the host's own entry. Changing one of these texts makes values saved under
// the old key read as missing.
#define SER_NAME "hostname"
#define SER_UUID "uuid"
#define SER_MAC "mac"
#define SER_LOCALADDR "localaddress"
#define SER_LOCALPORT "localport"
#define SER_REMOTEADDR "remoteaddress"
#define SER_REMOTEPORT "remoteport"
#define SER_MANUALADDR "manualaddress"
#define SER_MANUALPORT "manualport"
#define SER_IPV6ADDR "ipv6address"
#define SER_IPV6PORT "ipv6port"
#define SER_APPLIST "apps"
#define SER_SRVCERT "srvcert"
#define SER_CUSTOMNAME "customname"
#define SER_NVIDIASOFTWARE "nvidiasw"

#define DEFAULT_HTTP_PORT 47989

namespace {

// Returns 0 for text that is no number or is above 65535, such as "70000"; the callers take 0 as
// "not reported" and use their fallback.
unsigned short parsePort(const QString& text)
{
    bool ok = false;
    uint port = text.toUInt(&ok);
    if (!ok || port > 65535) {
        return 0;
    }
    return static_cast<unsigned short>(port);
}

// Returns six bytes, or nothing when the text is empty, all zeros or not made of six parts. A part
// that is not hexadecimal becomes 0 instead of rejecting the whole address.
QByteArray parseMac(const QString& text)
{
    QByteArray mac;
    if (text.isEmpty() || text == QLatin1String("00:00:00:00:00:00")) {
        return mac;
    }
    const QStringList parts = text.split(':');
    if (parts.size() != NvComputer::kMacLength) {
        return mac;
    }
    for (const QString& part : parts) {
        bool ok = false;
        int value = part.toInt(&ok, 16);
        mac.append(static_cast<char>(ok ? (value & 0xFF) : 0));
    }
    return mac;
}

quint64 modeProduct(const NvDisplayMode& mode)
{
    // Wraps like the signed 64-bit product would, without its undefined overflow.
    return static_cast<quint64>(static_cast<qint64>(mode.width)) *
           static_cast<quint64>(static_cast<qint64>(mode.height)) *
           static_cast<quint64>(static_cast<qint64>(mode.refreshRate));
}

void sortDisplayModes(QList<NvDisplayMode>& modes)
{
    // Orders by width times height times refresh rate: 1920x1080 at 60 (124,416,000) comes before
    // 3840x2160 at 30 (248,832,000). Modes with equal products stay in the order the host sent.
    std::stable_sort(modes.begin(), modes.end(), [](const NvDisplayMode& a, const NvDisplayMode& b) {
        return modeProduct(a) < modeProduct(b);
    });
}

NvAddress readAddress(QSettings& settings, const char* addressKey, const char* portKey)
{
    // A missing port reads as the default, and a missing address gives a null NvAddress that still
    // carries that port.
    return NvAddress(settings.value(addressKey).toString(),
                     static_cast<unsigned short>(settings.value(portKey, DEFAULT_HTTP_PORT).toUInt()));
}

void writeAddress(QSettings& settings, const char* addressKey, const char* portKey, const NvAddress& address)
{
    settings.setValue(addressKey, address.address());
    settings.setValue(portKey, address.port());
}

// An address a host reports for itself, in Qt's standard text form; empty
// unless it is one unicast address of another machine. The text is stored
// and polled: a name, a list, this machine (loopback or the unspecified
// address, which reaches it too) or a group address must not be.
QString hostAddressText(const QString& text)
{
    QHostAddress address;
    if (text.isEmpty() || !address.setAddress(text.trimmed())) {
        return QString();
    }
    if (address.isLoopback() || address.isMulticast() || address.isBroadcast() ||
        address.isEqual(QHostAddress::AnyIPv4) || address.isEqual(QHostAddress::AnyIPv6)) {
        return QString();
    }
    return address.toString();
}

} // namespace

// Leaves an id of permitted characters and length as it is, and an empty one empty. Other text,
// such as one with a space, becomes its SHA-256 hash in 64 hex digits; equal input gives equal
// output, so the host still gets the same id each time.
QString NvComputer::sanitizeUniqueId(const QString& uniqueId)
{
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_-]{1,%1}$").arg(kMaxUniqueIdLength));
    if (uniqueId.isEmpty() || safe.match(uniqueId).hasMatch()) {
        return uniqueId;
    }
    return QString::fromLatin1(QCryptographicHash::hash(uniqueId.toUtf8(), QCryptographicHash::Sha256).toHex());
}

NvComputer::NvComputer() = default;

NvComputer::NvComputer(const NvComputer& other)
{
    *this = other;
}

// The read lock is held until the returned copy has been built, so the copy cannot mix fields from
// before and after an update().
NvComputer NvComputer::snapshot() const
{
    QReadLocker locker(&lock);
    return NvComputer(*this);
}

// Copies field by field, leaving out the lock, so each object keeps its own. No lock is taken
// here: other must not change meanwhile. A field left out of this list is lost in snapshot() and
// mergedForStore() as well, since both copy through here.
NvComputer& NvComputer::operator=(const NvComputer& other)
{
    if (this == &other) {
        return *this;
    }
    quitPending = other.quitPending;
    state = other.state;
    pairStatus = other.pairStatus;
    activeAddress = other.activeAddress;
    httpsPort = other.httpsPort;
    currentGame = other.currentGame;
    gfeVersion = other.gfeVersion;
    appVersion = other.appVersion;
    displayModes = other.displayModes;
    maxLumaPixelsHEVC = other.maxLumaPixelsHEVC;
    serverCodecModeSupport = other.serverCodecModeSupport;
    gpuType = other.gpuType;
    gfeVersionSupported = other.gfeVersionSupported;
    localAddress = other.localAddress;
    remoteAddress = other.remoteAddress;
    ipv6Address = other.ipv6Address;
    manualAddress = other.manualAddress;
    mac = other.mac;
    hostName = other.hostName;
    customName = other.customName;
    uuid = other.uuid;
    serverCert = other.serverCert;
    appList = other.appList;
    nvidiaHostSoftware = other.nvidiaHostSoftware;
    externalPort = other.externalPort;
    fromUnverifiedReply = other.fromUnverifiedReply;
    identityChanged = other.identityChanged;
    return *this;
}

// The settings must already stand at this host's entry. What is not stored, such as state and
// active address, keeps its initial value until a reply is merged in.
NvComputer::NvComputer(QSettings& settings)
{
    // The version is not stored, so the host counts as supported until a reply says otherwise.
    gfeVersionSupported = true;

    hostName = settings.value(SER_NAME).toString();
    uuid = sanitizeUniqueId(settings.value(SER_UUID).toString());
    customName = settings.value(SER_CUSTOMNAME).toBool();
    mac = settings.value(SER_MAC).toByteArray();
    // Ensures that wake() finds either six bytes or none, as its packet is built from this value
    // unchecked.
    if (mac.size() != kMacLength) {
        mac.clear();
    }
    localAddress = readAddress(settings, SER_LOCALADDR, SER_LOCALPORT);
    remoteAddress = readAddress(settings, SER_REMOTEADDR, SER_REMOTEPORT);
    ipv6Address = readAddress(settings, SER_IPV6ADDR, SER_IPV6PORT);
    manualAddress = readAddress(settings, SER_MANUALADDR, SER_MANUALPORT);
    serverCert = QSslCertificate(settings.value(SER_SRVCERT).toByteArray(), QSsl::Pem);
    nvidiaHostSoftware = settings.value(SER_NVIDIASOFTWARE).toBool();

    for (const int index : SettingsFile::beginReadArray(settings, SER_APPLIST, kMaxStoredApps)) {
        // Must come before the NvApp is built, because its constructor reads keys of the current
        // array entry.
        settings.setArrayIndex(index);
        appList.append(NvApp(settings));
    }
    settings.endArray();
    sortAppList();

    // Not stored on its own: the reply constructor puts the external port into remoteAddress, so
    // it is recovered from there.
    externalPort = remoteAddress.port();
}

// Turns one reply into a complete record with fallbacks for missing fields. Addresses that are
// missing or rejected stay null, which update() reads as "keep the known one".
NvComputer::NvComputer(NvHTTP& http, QString serverInfo)
{
    // Read once: a reply is parsed into one record, not once per field.
    const NvXml::Reply reply(serverInfo);

    // Anyone on the path can answer on the plain-HTTP port: such a reply
    // vouches for no certificate and cannot say that we are paired.
    fromUnverifiedReply = !http.lastServerInfoWasAuthenticated();
    serverCert = fromUnverifiedReply ? QSslCertificate() : http.serverCert();
    customName = false;

    hostName = reply.text("hostname");
    if (hostName.isEmpty()) {
        hostName = "UNKNOWN";
    }

    uuid = sanitizeUniqueId(reply.text("uniqueid"));
    mac = parseMac(reply.text("mac"));

    QString codecSupport = reply.text("ServerCodecModeSupport");
    // A missing element gives 1, but text that is present and not a number gives 0.
    serverCodecModeSupport = codecSupport.isEmpty() ? 1 : codecSupport.toInt();

    maxLumaPixelsHEVC = reply.text("MaxLumaPixelsHEVC").toInt();

    displayModes = reply.displayModes();
    sortDisplayModes(displayModes);

    const QString localAddressText = hostAddressText(reply.text("LocalIP"));
    if (!localAddressText.isEmpty()) {
        // The reply's local address comes without a port, so the one this request used is taken.
        localAddress = NvAddress(localAddressText, http.httpPort());
    }

    httpsPort = parsePort(reply.text("HttpsPort"));
    if (httpsPort == 0) {
        httpsPort = NvHTTP::kDefaultHttpsPort;
    }

    // Has to be settled before remoteAddress below, which is built with it. Without a usable value
    // the port of this request stands in.
    externalPort = parsePort(reply.text("ExternalPort"));
    if (externalPort == 0) {
        externalPort = http.httpPort();
    }

    const QString remoteAddressText = hostAddressText(reply.text("ExternalIP"));
    if (!remoteAddressText.isEmpty()) {
        remoteAddress = NvAddress(remoteAddressText, externalPort);
    }

    nvidiaHostSoftware = reply.isNvidiaHostSoftware();
    pairStatus = !fromUnverifiedReply && reply.text("PairStatus") == QLatin1String("1") ? PairStatus::Paired
                                                                                         : PairStatus::NotPaired;
    currentGame = reply.currentGame();
    appVersion = reply.text("appversion");
    gfeVersion = reply.text("GfeVersion");
    gpuType = reply.text("gputype");
    activeAddress = http.address();
    state = ComputerState::Online;
    quitPending = false;
    gfeVersionSupported = CompatFetcher::isGfeVersionSupported(gfeVersion);
}

// Writes to the entry at which the settings stand, under the read lock. Callers can leave out the
// application list, and then the stored list is not touched.
void NvComputer::serialize(QSettings& settings, bool serializeApps) const
{
    QReadLocker readLocker(&lock);

    settings.setValue(SER_NAME, hostName);
    settings.setValue(SER_CUSTOMNAME, customName);
    settings.setValue(SER_UUID, uuid);
    settings.setValue(SER_MAC, mac);
    writeAddress(settings, SER_LOCALADDR, SER_LOCALPORT, localAddress);
    writeAddress(settings, SER_REMOTEADDR, SER_REMOTEPORT, remoteAddress);
    writeAddress(settings, SER_IPV6ADDR, SER_IPV6PORT, ipv6Address);
    writeAddress(settings, SER_MANUALADDR, SER_MANUALPORT, manualAddress);
    settings.setValue(SER_SRVCERT, serverCert.toPem());
    settings.setValue(SER_NVIDIASOFTWARE, nvidiaHostSoftware);

    // An empty list leaves the stored one in place. Otherwise the old array is removed first:
    // writing 3 entries over 5 would leave the keys of the last two behind.
    if (serializeApps && !appList.isEmpty()) {
        settings.remove(SER_APPLIST);
        settings.beginWriteArray(SER_APPLIST);
        for (int i = 0; i < appList.count(); i++) {
            settings.setArrayIndex(i);
            appList[i].serialize(settings);
        }
        settings.endArray();
    }
}

// Compares just the fields that serialize() writes, so a change of state, active address or
// running game does not call for a save. It takes neither lock, so both objects must hold still,
// for instance as snapshots.
bool NvComputer::isEqualSerialized(const NvComputer& that) const
{
    return hostName == that.hostName && customName == that.customName && uuid == that.uuid &&
           mac == that.mac && localAddress == that.localAddress && remoteAddress == that.remoteAddress &&
           ipv6Address == that.ipv6Address && manualAddress == that.manualAddress &&
           serverCert == that.serverCert && nvidiaHostSoftware == that.nvidiaHostSoftware &&
           appList == that.appList;
}

// A three-way merge for saving: a field that still equals base takes the value in stored, and a
// field changed here keeps its own. If the MAC is A in base and B in stored, A here gives B, while
// C here gives C. Fields not named below, uuid among them, come from this object. No lock is taken
// on any of the three.
NvComputer NvComputer::mergedForStore(const NvComputer& base, const NvComputer& stored) const
{
    NvComputer merged(*this);

#define TAKE_STORED_IF_UNCHANGED(field)  \
    if (field == base.field) {           \
        merged.field = stored.field;     \
    }

    // The name and whether the user chose it go together.
    if (hostName == base.hostName && customName == base.customName) {
        merged.hostName = stored.hostName;
        merged.customName = stored.customName;
    }
    TAKE_STORED_IF_UNCHANGED(mac);
    TAKE_STORED_IF_UNCHANGED(localAddress);
    TAKE_STORED_IF_UNCHANGED(remoteAddress);
    TAKE_STORED_IF_UNCHANGED(ipv6Address);
    TAKE_STORED_IF_UNCHANGED(manualAddress);
    TAKE_STORED_IF_UNCHANGED(serverCert);
    TAKE_STORED_IF_UNCHANGED(nvidiaHostSoftware);

#undef TAKE_STORED_IF_UNCHANGED

    // A list is never emptied, only replaced: an empty one (a host read from
    // the backup array, which has no lists) says nothing.
    if ((appList == base.appList && !stored.appList.isEmpty()) || appList.isEmpty()) {
        merged.appList = stored.appList;
    }
    return merged;
}

// Sorts by name without regard to case; names that differ only in case keep their order. Takes no
// lock, so a caller working on a shared object must hold the write lock.
void NvComputer::sortAppList()
{
    std::stable_sort(appList.begin(), appList.end(), [](const NvApp& a, const NvApp& b) {
        return a.name.toLower() < b.name.toLower();
    });
}

// Returns whether the list was replaced. Takes no lock itself: update() calls it with the write
// lock held.
bool NvComputer::updateAppList(QList<NvApp> newAppList)
{
    // Compares entry by entry, so order and the two client flags count as well as the
    // applications.
    if (appList == newAppList) {
        return false;
    }

    // The host does not know the two client flags, so they are carried over by id before the old
    // list is dropped. If application 7 was hidden, the new entry 7 is hidden too, even under a
    // new name. An application missing from the new list loses its flags.
    for (const NvApp& existingApp : std::as_const(appList)) {
        for (NvApp& newApp : newAppList) {
            if (existingApp.id == newApp.id) {
                newApp.hidden = existingApp.hidden;
                newApp.directLaunch = existingApp.directLaunch;
            }
        }
    }

    appList = newAppList;
    sortAppList();
    return true;
}

// Folds another record into this one and returns whether a field changed, so the caller can tell
// if there is anything to pass on. Empty or null values for addresses, MAC, certificate, display
// modes and applications mean "not reported" and never erase what is known.
bool NvComputer::update(const NvComputer& that)
{
    bool changed = false;

    // Both locks are held to the end, so the merge is seen as one step. The argument must be a
    // different object: asking for the read lock while holding the write lock of the same object
    // would block forever.
    QWriteLocker thisLock(&lock);
    QReadLocker thatLock(&that.lock);

    // A reply that nothing authenticated may report that the host answers
    // and that we are not paired, but must not rename, move or re-key a host
    // we paired with, nor change what we store about its software.
    const bool keepIdentity = that.fromUnverifiedReply && !serverCert.isNull();

#define ASSIGN_IF_CHANGED(field)      \
    if (field != that.field) {        \
        field = that.field;           \
        changed = true;               \
    }

#define ASSIGN_IF_CHANGED_AND_NONEMPTY(field)    \
    if (!that.field.isEmpty() && field != that.field) { \
        field = that.field;                      \
        changed = true;                          \
    }

#define ASSIGN_IF_CHANGED_AND_NONNULL(field)    \
    if (!that.field.isNull() && field != that.field) { \
        field = that.field;                     \
        changed = true;                         \
    }

    if (!keepIdentity) {
        // A name the user chose is not overwritten by the one the host reports.
        if (!customName) {
            ASSIGN_IF_CHANGED(hostName);
        }
        ASSIGN_IF_CHANGED_AND_NONEMPTY(mac);
        ASSIGN_IF_CHANGED_AND_NONNULL(localAddress);
        ASSIGN_IF_CHANGED_AND_NONNULL(remoteAddress);
        ASSIGN_IF_CHANGED_AND_NONNULL(ipv6Address);
    }
    // Never from a reply: only the add job sets it, to the address the user typed.
    ASSIGN_IF_CHANGED_AND_NONNULL(manualAddress);
    if (!keepIdentity) {
        ASSIGN_IF_CHANGED(httpsPort);
        ASSIGN_IF_CHANGED(externalPort);
    }
    // Taken from unverified replies too; the reply constructor has already set NotPaired for
    // those.
    ASSIGN_IF_CHANGED(pairStatus);
    ASSIGN_IF_CHANGED(activeAddress);
    ASSIGN_IF_CHANGED(state);
    if (!keepIdentity) {
        ASSIGN_IF_CHANGED(currentGame);
        ASSIGN_IF_CHANGED(serverCodecModeSupport);
        ASSIGN_IF_CHANGED(gfeVersion);
        ASSIGN_IF_CHANGED(appVersion);
        ASSIGN_IF_CHANGED(gfeVersionSupported);
        ASSIGN_IF_CHANGED(nvidiaHostSoftware);
        ASSIGN_IF_CHANGED(maxLumaPixelsHEVC);
        ASSIGN_IF_CHANGED(gpuType);
        // A null certificate is skipped, so a record without one cannot clear the certificate held
        // here.
        ASSIGN_IF_CHANGED_AND_NONNULL(serverCert);
        ASSIGN_IF_CHANGED_AND_NONEMPTY(displayModes);
    } else if (currentGame != 0) {
        // A game we cannot reach over the pinned channel is not ours to resume.
        currentGame = 0;
        changed = true;
    }

#undef ASSIGN_IF_CHANGED
#undef ASSIGN_IF_CHANGED_AND_NONEMPTY
#undef ASSIGN_IF_CHANGED_AND_NONNULL

    // A record built from a server reply has no application list, so merging it leaves the list
    // alone.
    if (!that.appList.isEmpty()) {
        // The call stands left of the "||" so that it runs even when changed is already true.
        changed = updateAppList(that.appList) || changed;
    }

    // What was merged is only as trustworthy as its least trusted source.
    if (that.fromUnverifiedReply) {
        // Nothing in this method clears the mark again, and setting it does not count as a change.
        fromUnverifiedReply = true;
    }

    return changed;
}

// The address comes without a port, so the external port from the last merged reply or from the
// settings is used.
void NvComputer::setRemoteAddress(QHostAddress address)
{
    QWriteLocker locker(&lock);
    remoteAddress = NvAddress(address, externalPort);
}

// Takes the read lock itself, so it must not be called while the write lock is held.
QList<NvAddress> NvComputer::uniqueAddresses() const
{
    QReadLocker locker(&lock);
    QList<NvAddress> uniqueAddressList;

    // The active address comes first, so callers that go through the list in order begin with the
    // one last known to work. Duplicates need equal text and port: one address with two ports is
    // listed twice.
    for (const NvAddress& address : {activeAddress, localAddress, remoteAddress, ipv6Address, manualAddress}) {
        if (!address.isNull() && !uniqueAddressList.contains(address)) {
            uniqueAddressList.append(address);
        }
    }

    return uniqueAddressList;
}

namespace {

// Wake-on-LAN listeners of the host software, and the host's default
// streaming ports, which move with its base port.
const quint16 kWolFixedPorts[] = {9, 47009};
const quint16 kWolStreamingPorts[] = {47998, 47999, 48000, 48002, 48010};

} // namespace

// Sends a Wake-on-LAN packet to each target and port it can work out. True means that the host was
// already online or at least one datagram was handed to the network, not that the host woke up.
bool NvComputer::wake() const
{
    ComputerState copiedState;
    QString name;
    QByteArray macAddress;
    {
        // Copied under a short lock, because the name lookups below can block for long and
        // uniqueAddresses() takes the lock itself.
        QReadLocker locker(&lock);
        copiedState = state;
        name = hostName;
        macAddress = mac;
    }

    if (copiedState == ComputerState::Online) {
        qWarning() << name << "is already online";
        return true;
    }
    if (macAddress.isEmpty()) {
        qWarning() << name << "has no MAC address stored";
        return false;
    }

    // Six FF bytes and then the MAC 16 times: 6 + 16 * 6 = 102 bytes.
    QByteArray packet = QByteArray::fromHex("FFFFFFFFFFFF");
    for (int i = 0; i < 16; i++) {
        packet.append(macAddress);
    }

    // Maps address text to base port, where 0 means that the target has no port of its own. The
    // same address with a second port replaces the first here, but both ports stay in basePorts.
    QMap<QString, quint16> targets;
    QSet<quint16> basePorts;
    for (const NvAddress& address : uniqueAddresses()) {
        targets.insert(address.address(), address.port());
        basePorts.insert(address.port());
    }
    targets.insert(QStringLiteral("255.255.255.255"), 0);

    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (!(nic.flags() & QNetworkInterface::IsUp) || (nic.flags() & QNetworkInterface::IsLoopBack)) {
            continue;
        }
        // The IPv6 group of all nodes on a link needs a scope id to say which interface to use. It
        // is taken from the interface's own addresses; without one, this target is left out.
        QHostAddress allNodes(QStringLiteral("FF02::1"));
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            if (!entry.ip().scopeId().isEmpty()) {
                allNodes.setScopeId(entry.ip().scopeId());
            }
            if (!entry.broadcast().isNull()) {
                targets.insert(entry.broadcast().toString(), 0);
            }
        }
        if (!allNodes.scopeId().isEmpty()) {
            targets.insert(allNodes.toString(), 0);
        }
    }

    QList<quint16> sortedBasePorts = basePorts.values();
    std::sort(sortedBasePorts.begin(), sortedBasePorts.end());

    bool sent = false;
    for (auto it = targets.constBegin(); it != targets.constEnd(); ++it) {
        QList<QHostAddress> addresses;
        QHostAddress literal;
        // A numeric address is used directly, which spares it the blocking name lookup.
        if (literal.setAddress(it.key())) {
            addresses.append(literal);
        }
        else {
            QHostInfo info = QHostInfo::fromName(it.key());
            if (info.error() != QHostInfo::NoError) {
                qWarning() << "Error resolving" << it.key() << ":" << info.errorString();
                continue;
            }
            addresses = info.addresses();
        }

        QList<quint16> ports(std::begin(kWolFixedPorts), std::end(kWolFixedPorts));
        // A target with its own port gets 2 fixed and 5 streaming ports, 7 in all. A broadcast
        // target tries each known base port: two of them give 2 + 2 * 5 = 12. With no known
        // address, just the fixed ports remain.
        const QList<quint16> bases = it.value() != 0 ? QList<quint16>{it.value()} : sortedBasePorts;
        for (quint16 base : bases) {
            // Each streaming port moves as far as the base port lies from kDefaultHttpPort: a base
            // 100 higher turns 47998 into 48098.
            for (quint16 streamingPort : kWolStreamingPorts) {
                // 16-bit arithmetic: a base port near the top wraps around.
                ports.append(static_cast<quint16>(base + (streamingPort - kDefaultHttpPort)));
            }
        }

        for (const QHostAddress& target : std::as_const(addresses)) {
            QUdpSocket socket;
            for (quint16 port : std::as_const(ports)) {
                // A failed or short write is logged and the loop goes on, so one unreachable
                // target does not stop the others.
                if (socket.writeDatagram(packet, target, port) == packet.size()) {
                    qInfo().noquote().nospace() << "Sent WoL packet to " << name << " via " << target.toString() << ":"
                                                << port;
                    sent = true;
                }
                else {
                    qWarning() << "Send failed:" << socket.error();
                }
            }
        }
    }

    return sent;
}

// Opens a TCP connection to the active address and judges the route by the network interface that
// the socket ended up on. It blocks for up to kReachabilityTimeoutMs, and a host that does not
// answer gives Unknown.
NvComputer::Reachability NvComputer::getActiveAddressReachability() const
{
    NvAddress copiedActiveAddress;
    {
        // The lock is released before connecting, so a slow host does not hold up update().
        QReadLocker locker(&lock);
        copiedActiveAddress = activeAddress;
    }
    if (copiedActiveAddress.isNull()) {
        return Reachability::Unknown;
    }

    QTcpSocket socket;
    // Through a proxy, the socket's local address would describe the way to the proxy instead of
    // the way to the host.
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHost(copiedActiveAddress.address(), copiedActiveAddress.port());
    if (!socket.waitForConnected(kReachabilityTimeoutMs)) {
        qWarning() << "Unable to check for reachability within 3 seconds";
        return Reachability::Unknown;
    }

    const QHostAddress localAddress = socket.localAddress();
    QNetworkInterface matchedInterface;
    QNetworkAddressEntry matchedEntry;
    bool found = false;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        if (!(nic.flags() & QNetworkInterface::IsUp)) {
            continue;
        }
        for (const QNetworkAddressEntry& entry : nic.addressEntries()) {
            if (entry.ip() == localAddress) {
                matchedInterface = nic;
                matchedEntry = entry;
                found = true;
                break;
            }
        }
        // The break above leaves just the address loop; this one ends the search over interfaces.
        if (found) {
            break;
        }
    }

    if (!found) {
        qWarning() << "No match found for address:" << localAddress;
        return Reachability::Unknown;
    }

    qInfo() << "Found matching interface:" << matchedInterface.humanReadableName()
            << matchedInterface.hardwareAddress() << matchedInterface.flags();
    qInfo() << "Interface Type:" << matchedInterface.type();
    qInfo() << "Interface MTU:" << matchedInterface.maximumTransmissionUnit();

    Reachability result;
    // Qt reports 0 when the MTU is not known, so 0 proves nothing. An MTU of 1420 counts as a
    // tunnel, 1500 does not.
    const int mtu = matchedInterface.maximumTransmissionUnit();
    // The VPN tests come before the subnet test because the far end of a tunnel can share a subnet
    // with this machine and would otherwise pass for Lan.
    if (matchedInterface.type() == QNetworkInterface::Virtual || matchedInterface.type() == QNetworkInterface::Ppp) {
        result = Reachability::Vpn;
    }
    else if (mtu != 0 && mtu < 1500) {
        result = Reachability::Vpn;
    }
    else if (matchedInterface.flags() & QNetworkInterface::IsPointToPoint) {
        result = Reachability::Vpn;
    }
    else if (matchedInterface.hardwareAddress().startsWith(QLatin1String("00:FF"), Qt::CaseInsensitive)) {
        result = Reachability::Vpn;
    }
    else if (matchedInterface.humanReadableName().startsWith(QLatin1String("ZeroTier"))) {
        result = Reachability::Vpn;
    }
    else if (matchedInterface.humanReadableName().contains(QLatin1String("VPN"))) {
        result = Reachability::Vpn;
    }
    else if (matchedEntry.prefixLength() < 0) {
        // A negative length means that Qt does not know the prefix, so the subnet test below would
        // have nothing to compare.
        result = Reachability::Unknown;
    }
    else if (localAddress.isInSubnet(socket.peerAddress(), matchedEntry.prefixLength())) {
        // With a prefix length of 24, both IPv4 addresses must agree in their first three numbers.
        result = Reachability::Lan;
    }
    else {
        // The host lies beyond this subnet, which alone does not tell what kind of route leads to
        // it.
        result = Reachability::Unknown;
    }

    socket.close();
    return result;
}
