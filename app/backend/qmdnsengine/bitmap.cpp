/*
 * Keeps a private copy of a short byte block. Copying, assignment and setData() all go through
 * BitmapPrivate::assign(), so no two bitmaps share a buffer, and a length of 0 goes with a null
 * pointer.
 */
#include "bitmap.h"

#include <cstring>

namespace QMdnsEngine {

class BitmapPrivate {
public:
    void assign(quint8 newLength, const quint8* newData)
    {
        // The old buffer is freed before the new bytes are read, so newData must not point into
        // it; operator= skips self-assignment for this reason.
        delete[] data;
        data = nullptr;
        length = newLength;
        if (length > 0) {
            data = new quint8[length];
            std::memcpy(data, newData, length);
        }
    }

    ~BitmapPrivate() { delete[] data; }

    quint8 length = 0;
    quint8* data = nullptr;
};

Bitmap::Bitmap() : d(new BitmapPrivate) {}

Bitmap::Bitmap(const Bitmap& other) : d(new BitmapPrivate)
{
    d->assign(other.d->length, other.d->data);
}

Bitmap& Bitmap::operator=(const Bitmap& other)
{
    if (this != &other) {
        d->assign(other.d->length, other.d->data);
    }
    return *this;
}

Bitmap::~Bitmap()
{
    delete d;
}

bool Bitmap::operator==(const Bitmap& other) const
{
    // The length test keeps null pointers of empty bitmaps away from memcmp.
    return d->length == other.d->length &&
           (d->length == 0 || std::memcmp(d->data, other.d->data, d->length) == 0);
}

quint8 Bitmap::length() const
{
    return d->length;
}

const quint8* Bitmap::data() const
{
    // Null when empty; otherwise valid until the next assignment, setData() or destruction.
    return d->data;
}

void Bitmap::setData(quint8 length, const quint8* data)
{
    d->assign(length, data);
}

} // namespace QMdnsEngine
