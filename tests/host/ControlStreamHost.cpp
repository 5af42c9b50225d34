/*
 * Runs the host end of an ENet control stream on one service thread, and seals and opens the
 * AES-128-GCM envelope that its messages travel in. bind creates the transport host, start hands
 * it to run, and stop ends the loop, joins the thread and destroys the host. Other threads reach
 * the loop through settings and an outbox guarded by mutex_, which run copies once per pass. The
 * event callbacks run on the service thread with that lock released, and peer_ belongs to this
 * thread until it has been joined.
 */
#include "ControlStreamHost.h"

#include "EnetListen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>

namespace testhost {

namespace {

ENetHost* asHost(void* p)
{
    return static_cast<ENetHost*>(p);
}

ENetPeer* asPeer(void* p)
{
    return static_cast<ENetPeer*>(p);
}

void putLe16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Builds the GCM IV and returns its length. With v2 the sequence fills bytes 0 to 3, lowest first,
// and bytes 10 and 11 hold the direction and 'C': 0x01020304 from the host gives 04 03 02 01, six
// zeros, 'H', 'C'. Both sides must derive the same bytes or authentication fails.
int envelopeIv(unsigned char iv[16], uint32_t sequence, bool v2, bool fromHost)
{
    memset(iv, 0, 16);
    if (v2) {
        for (int i = 0; i < 4; i++) {
            iv[i] = static_cast<unsigned char>(sequence >> (8 * i));
        }
        iv[10] = fromHost ? 'H' : 'C';
        iv[11] = 'C';
        return 12;
    }
    iv[0] = static_cast<unsigned char>(sequence);
    return 16;
}

} // namespace

std::vector<uint8_t> sealControlMessage(const unsigned char key[16], bool v2, bool fromHost, uint32_t sequence,
                                        uint16_t type, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> plain;
    // The plaintext has a header of its own, type and payload length, which openControlMessage
    // checks again after decryption.
    putLe16(plain, type);
    putLe16(plain, static_cast<uint16_t>(payload.size()));
    plain.insert(plain.end(), payload.begin(), payload.end());

    unsigned char iv[16];
    int ivLength = envelopeIv(iv, sequence, v2, fromHost);
    std::vector<uint8_t> out;
    putLe16(out, 0x0001);
    // Counts everything after the first four bytes: sequence (4), tag (16), inner header (4) and
    // payload. A 10-byte payload gives 34 in a packet of 38 bytes.
    putLe16(out, static_cast<uint16_t>(payload.size() + 24));
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<uint8_t>(sequence >> (8 * i)));
    }
    // Only 8 bytes are written so far; this makes room for the tag at 8 and the ciphertext at 24.
    // GCM output is as long as its input, so no padding is needed.
    out.resize(24 + plain.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // The cipher is chosen first, without key or IV, because the IV length has to be set before
    // the IV itself is given.
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data() + 24, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 24 + n, &n);
    // The tag exists only once encryption has been finalized.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 8);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// type and payload are written only on success, so a caller's values survive a refused packet.
bool openControlMessage(const unsigned char key[16], bool v2, bool fromHost, const uint8_t* packet, size_t length,
                        uint16_t* type, std::vector<uint8_t>* payload)
{
    // 28 is the 24-byte envelope plus the inner header, so the reads of plain below stay in
    // bounds. The length field must match the packet exactly; missing or trailing bytes are
    // refused.
    if (length < 28 || le16(packet) != 0x0001 || le16(packet + 2) + 4u != length) {
        return false;
    }
    // The sequence needed for the IV comes from the packet itself, so opening keeps no counter.
    // The top byte is widened before its shift to keep it out of the sign bit.
    uint32_t sequence = packet[4] | (packet[5] << 8) | (packet[6] << 16) | (uint32_t(packet[7]) << 24);
    unsigned char iv[16];
    int ivLength = envelopeIv(iv, sequence, v2, fromHost);
    std::vector<uint8_t> plain(length - 24);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, ivLength, nullptr);
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv);
    EVP_DecryptUpdate(ctx, plain.data(), &n, packet + 24, static_cast<int>(plain.size()));
    // The expected tag must be in place before the final call, which does the comparison.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(packet + 8));
    bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // The inner length is looked at only after the tag has matched.
    if (!ok || le16(plain.data() + 2) + 4u != plain.size()) {
        return false;
    }
    *type = le16(plain.data());
    payload->assign(plain.begin() + 4, plain.end());
    return true;
}

ControlStreamHost::~ControlStreamHost()
{
    stop(true);
}

bool ControlStreamHost::bind(const char* address)
{
    // Room for a second client, which is turned away while one streams.
    host_ = listenEnet(address, 2, 48, &port_);
    return host_ != nullptr;
}

// Mode and key change under one lock, so run never pairs a new key with an old mode. A message
// still in the outbox is sealed with the new settings.
void ControlStreamHost::setEnvelope(bool encrypted, bool v2, const unsigned char key[16])
{
    std::lock_guard<std::mutex> lock(mutex_);
    encrypted_ = encrypted;
    v2_ = v2;
    memcpy(key_, key, 16);
}

// run rereads the switch on every pass but takes seed and duration only as it begins, so those two
// must be set before start.
void ControlStreamHost::setGarbage(bool on, uint32_t seed, double seconds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    garbage_ = on;
    seed_ = seed;
    garbageSeconds_ = seconds;
}

bool ControlStreamHost::start(Events events)
{
    if (host_ == nullptr || thread_.joinable()) {
        return false;
    }
    // Stored before the thread exists, which lets run read the callbacks without a lock.
    events_ = std::move(events);
    thread_ = std::thread([this] { run(); });
    return true;
}

void ControlStreamHost::send(uint16_t type, std::vector<uint8_t> payload)
{
    std::lock_guard<std::mutex> lock(mutex_);
    outbox_.push_back({type, std::move(payload), nullptr});
}

// Not for use in an event callback: that runs on the thread that empties the outbox, so the wait
// could only time out.
bool ControlStreamHost::sendNow(uint16_t type, std::vector<uint8_t> payload, int timeoutMs)
{
    auto sent = std::make_shared<std::promise<bool>>();
    std::future<bool> result = sent->get_future();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        outbox_.push_back({type, std::move(payload), sent});
    }
    // A timed-out message stays queued and may still go out. The promise is shared, so run can
    // fulfil it after this call has returned.
    if (result.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        return false;
    }
    try {
        return result.get();
    }
    catch (const std::future_error&) {
        // The service ended with the message still queued.
        return false;
    }
}

bool ControlStreamHost::waitForDisconnect(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // When no client has ever connected there is nothing to wait for, and the call returns true at
    // once.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return gone_ || !everConnected_; });
}

void ControlStreamHost::stop(bool graceful)
{
    // Set before stopping_, because run reads it as soon as it has seen the stop.
    graceful_ = graceful;
    stopping_ = true;
    // The thread must have ended before the host is destroyed, since run uses it to the last.
    if (thread_.joinable()) {
        thread_.join();
    }
    if (host_ != nullptr) {
        // Destroying the host resets its peers without a word and closes the socket.
        enet_host_destroy(asHost(host_));
        host_ = nullptr;
        peer_ = nullptr;
    }
}

// Each pass takes the outbox and settings, sends, perhaps sprays one junk datagram, and then
// handles at most one transport event.
void ControlStreamHost::run()
{
    ENetHost* host = asHost(host_);
    std::mt19937 rng;
    std::chrono::steady_clock::duration garbageFor{};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rng.seed(seed_ + 3);
        garbageFor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, garbageSeconds_)));
    }
    auto nextGarbage = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> garbageUntil;

    // gone_ changes under the mutex so that a thread in waitForDisconnect cannot miss the wake-up.
    // The callback comes last, outside the lock, and may therefore call send.
    auto clientGone = [&] {
        peer_ = nullptr;
        connected_ = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gone_ = true;
        }
        changed_.notify_all();
        if (events_.disconnected) {
            events_.disconnected();
        }
    };

    while (!stopping_) {
        std::vector<Outgoing> outgoing;
        bool encrypted, v2, garbage;
        unsigned char key[16];
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Swapping keeps the lock short: sealing and sending happen without blocking callers
            // of send.
            outgoing.swap(outbox_);
            encrypted = encrypted_;
            v2 = v2_;
            garbage = garbage_;
            memcpy(key, key_, 16);
        }
        std::vector<std::pair<std::shared_ptr<std::promise<bool>>, bool>> outcomes;
        for (Outgoing& message : outgoing) {
            bool queued = false;
            // Without a client the message is dropped, not kept for a later one, and sendNow gets
            // false.
            if (peer_ != nullptr) {
                std::vector<uint8_t> bytes;
                if (encrypted) {
                    bytes = sealControlMessage(key, v2, true, sendSequence_++, message.type, message.payload);
                }
                else {
                    putLe16(bytes, message.type);
                    bytes.insert(bytes.end(), message.payload.begin(), message.payload.end());
                }
                ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
                // ENet takes over the packet only when the send succeeds; otherwise it has to be
                // freed here.
                if (packet != nullptr && enet_peer_send(asPeer(peer_), 0, packet) < 0) {
                    enet_packet_destroy(packet);
                    packet = nullptr;
                }
                queued = packet != nullptr;
            }
            if (message.sent) {
                outcomes.emplace_back(message.sent, queued);
            }
        }
        if (!outgoing.empty()) {
            enet_host_flush(host);
        }
        // Flushed: what was queued has been handed to the socket.
        for (auto& [sent, queued] : outcomes) {
            sent->set_value(queued);
        }

        // The time limit starts on the first pass that has both garbage and a client. With a
        // duration of 0 it stays unset, which means no end.
        if (garbage && peer_ != nullptr && !garbageUntil && garbageFor.count() > 0) {
            garbageUntil = std::chrono::steady_clock::now() + garbageFor;
        }
        if (garbage && peer_ != nullptr && std::chrono::steady_clock::now() >= nextGarbage &&
            (!garbageUntil || std::chrono::steady_clock::now() < *garbageUntil)) {
            std::vector<uint8_t> junk(std::uniform_int_distribution<size_t>(1, 1500)(rng));
            for (uint8_t& b : junk) {
                b = static_cast<uint8_t>(rng());
            }
            // Random bytes, except that the peer number in the transport
            // header never names a live peer (0) or asks for a new one
            // (0xFFF): garbage must not be able to forge the client's own
            // connection, only to test that it survives junk.
            if (junk.size() >= 2) {
                uint16_t peerId = static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 0xFFE)(rng));
                // The peer number is 12 bits wide: 0x123 puts 1 in the low half of byte 0, whose
                // high half stays random, and 0x23 in byte 1.
                junk[0] = static_cast<uint8_t>((junk[0] & 0xF0) | (peerId >> 8));
                junk[1] = static_cast<uint8_t>(peerId);
            }
            const ENetAddress& to = asPeer(peer_)->address;
            // Goes out on ENet's own socket, so junk arrives from the same address and port as
            // real traffic. MSG_DONTWAIT keeps a full socket buffer from stalling the loop.
            sendto(host->socket, junk.data(), junk.size(), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&to.address), to.addressLength);
            nextGarbage = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 250)(rng));
        }

        ENetEvent event;
        int result = enet_host_service(host, &event, 5);
        if (result < 0) {
            if (events_.error) {
                events_.error("control transport service failed");
            }
            // Keeps a lasting failure from spinning the loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (result == 0) {
            continue;
        }
        switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
            if (peer_ != nullptr) {
                // This form of disconnect raises no event here, so the streaming client's state is
                // untouched.
                enet_peer_disconnect_now(event.peer, 0);
                break;
            }
            peer_ = event.peer;
            // The client's own limits: a silent client is given up after 10 s.
            enet_peer_timeout(event.peer, 2, 10000, 10000);
            connected_ = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                everConnected_ = true;
                gone_ = false;
            }
            if (events_.connected) {
                events_.connected();
            }
            break;
        case ENET_EVENT_TYPE_DISCONNECT:
            if (event.peer == peer_) {
                clientGone();
            }
            break;
        case ENET_EVENT_TYPE_RECEIVE: {
            const uint8_t* data = event.packet->data;
            size_t length = event.packet->dataLength;
            uint16_t type = 0;
            std::vector<uint8_t> payload;
            bool ok = false;
            if (event.peer != peer_) {
                // A turned-away client's leftovers.
            }
            else if (encrypted) {
                ok = openControlMessage(key, v2, false, data, length, &type, &payload);
                if (!ok && events_.error) {
                    events_.error("undecryptable control packet of " + std::to_string(length) + " bytes");
                }
            }
            else if (length >= 2) {
                type = le16(data);
                payload.assign(data + 2, data + length);
                ok = true;
            }
            // Received packets belong to the receiver. Type and payload are copies by now, so the
            // callback does not need the packet.
            enet_packet_destroy(event.packet);
            if (ok && events_.message) {
                events_.message(type, payload);
            }
            break;
        }
        default:
            break;
        }
    }

    if (graceful_ && peer_ != nullptr) {
        // Say goodbye and give the client a moment to acknowledge it.
        enet_peer_disconnect(asPeer(peer_), 0);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
        while (std::chrono::steady_clock::now() < deadline) {
            ENetEvent event;
            int result = enet_host_service(host, &event, 10);
            if (result < 0) {
                break;
            }
            if (result > 0 && event.type == ENET_EVENT_TYPE_RECEIVE) {
                enet_packet_destroy(event.packet);
            }
            // The client's acknowledgement arrives as this event. On this path the disconnected
            // callback is not called.
            if (result > 0 && event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == peer_) {
                break;
            }
        }
        peer_ = nullptr;
        connected_ = false;
    }
}

} // namespace testhost
