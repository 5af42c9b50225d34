// The mDNS packet reader fed arbitrary datagrams; whatever it accepts is
// written again and must read back.
#include "backend/qmdnsengine/dns.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray packet(reinterpret_cast<const char*>(data), int(size));
    QMdnsEngine::Message message;
    if (!QMdnsEngine::fromPacket(packet, message)) {
        return 0;
    }
    QByteArray written;
    QMdnsEngine::toPacket(message, written);
    QMdnsEngine::Message again;
    if (written.size() <= 0xFFFF && !QMdnsEngine::fromPacket(written, again)) {
        std::abort();
    }
    return 0;
}
