// The type bitmap of an NSEC record: at most 255 bytes as they are on the wire.
#pragma once

#include <QtGlobal>

namespace QMdnsEngine {

class BitmapPrivate;

class Bitmap {
public:
    Bitmap();
    Bitmap(const Bitmap& other);
    Bitmap& operator=(const Bitmap& other);
    virtual ~Bitmap();

    bool operator==(const Bitmap& other) const;
    bool operator!=(const Bitmap& other) const { return !(*this == other); }

    quint8 length() const;
    const quint8* data() const;
    void setData(quint8 length, const quint8* data);

private:
    BitmapPrivate* const d;
};

} // namespace QMdnsEngine
