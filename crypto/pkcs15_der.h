// Small DER reader and writer used by the PKCS #15 key-file code.
//
// The reader never reads outside the buffer it was given: every length is
// checked against what is left of the enclosing element before it is used.
// Only single-octet tags and definite lengths of up to four octets are
// accepted, which covers everything a key file holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cryptlayer::der {

using Bytes = std::vector<unsigned char>;

// Tags used by the key files.
enum : unsigned char {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0C,
    kGeneralizedTime = 0x18,
    kSequence = 0x30,
    kSet = 0x31,
};
constexpr unsigned char Ctx(int n) { return static_cast<unsigned char>(0xA0 + n); }   // [n] constructed
constexpr unsigned char CtxPrim(int n) { return static_cast<unsigned char>(0x80 + n); }  // [n] primitive

// One element: its tag, where its encoding starts and how long the header
// and the contents are.
struct Tlv {
    unsigned char tag = 0;
    const unsigned char *start = nullptr;   // first octet of the tag
    size_t headerLen = 0;
    const unsigned char *value = nullptr;   // first octet of the contents
    size_t len = 0;                         // length of the contents
    size_t size() const { return headerLen + len; }
    Bytes raw() const { return Bytes(start, start + size()); }
    Bytes content() const { return Bytes(value, value + len); }
    bool ContentEquals(const unsigned char *p, size_t n) const {
        return len == n && (n == 0 || std::memcmp(value, p, n) == 0);
    }
};

enum class HeaderStatus { Ok, Short, Bad };

// Decodes the tag and length at p (n bytes available). Short: the header or
// the contents run past the n bytes (out is filled in when the header itself
// was complete, out.start stays null otherwise); Bad: not a supported DER
// header.
inline HeaderStatus DecodeHeader(const unsigned char *p, size_t n, Tlv &out) {
    if (n < 2) return HeaderStatus::Short;
    const unsigned char tag = p[0];
    if ((tag & 0x1F) == 0x1F) return HeaderStatus::Bad;  // multi-octet tag
    size_t len = 0;
    size_t hdr = 2;
    const unsigned char l0 = p[1];
    if (l0 < 0x80) {
        len = l0;
    } else if (l0 == 0x80 || l0 > 0x84) {
        return HeaderStatus::Bad;  // indefinite or absurdly long length
    } else {
        const size_t count = l0 & 0x7F;
        if (n < 2 + count) return HeaderStatus::Short;
        for (size_t i = 0; i < count; ++i) len = (len << 8) | p[2 + i];
        hdr = 2 + count;
    }
    out.tag = tag;
    out.start = p;
    out.headerLen = hdr;
    out.value = p + hdr;
    out.len = len;
    if (len > n - hdr) return HeaderStatus::Short;
    return HeaderStatus::Ok;
}

// Reads the elements of one constructed element (or of a whole buffer) in
// order. Any fault makes the reader fail for good: later calls return false.
class Reader {
public:
    Reader() = default;
    Reader(const unsigned char *p, size_t n) : p_(p), n_(n) {}
    explicit Reader(const Tlv &t) : p_(t.value), n_(t.len) {}

    bool ok() const { return ok_; }
    bool AtEnd() const { return n_ == 0; }
    size_t Remaining() const { return n_; }
    const unsigned char *Position() const { return p_; }

    // Tag of the next element, 0 when there is none.
    unsigned char PeekTag() const { return (ok_ && n_ > 0) ? p_[0] : 0; }

    bool Next(Tlv &out) {
        if (!ok_ || n_ == 0) return Fail();
        if (DecodeHeader(p_, n_, out) != HeaderStatus::Ok) return Fail();
        p_ += out.size();
        n_ -= out.size();
        return true;
    }
    // The next element must carry this tag.
    bool Expect(unsigned char tag, Tlv &out) {
        if (PeekTag() != tag) return Fail();
        return Next(out);
    }
    // Reads the next element only when it carries this tag.
    bool Optional(unsigned char tag, Tlv &out) {
        if (!ok_ || PeekTag() != tag || n_ == 0) return false;
        return Next(out);
    }
    bool Fail() {
        ok_ = false;
        return false;
    }

private:
    const unsigned char *p_ = nullptr;
    size_t n_ = 0;
    bool ok_ = true;
};

// ---- writer ---------------------------------------------------------------

inline void AppendHeader(Bytes &out, unsigned char tag, size_t len) {
    out.push_back(tag);
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else if (len < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(len));
    } else if (len < 0x10000) {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(len >> 8));
        out.push_back(static_cast<unsigned char>(len));
    } else {
        out.push_back(0x83);
        out.push_back(static_cast<unsigned char>(len >> 16));
        out.push_back(static_cast<unsigned char>(len >> 8));
        out.push_back(static_cast<unsigned char>(len));
    }
}

inline size_t HeaderSize(size_t len) {
    return len < 0x80 ? 2 : len < 0x100 ? 3 : len < 0x10000 ? 4 : 5;
}

inline Bytes Make(unsigned char tag, const unsigned char *p, size_t n) {
    Bytes out;
    out.reserve(HeaderSize(n) + n);
    AppendHeader(out, tag, n);
    out.insert(out.end(), p, p + n);
    return out;
}
inline Bytes Make(unsigned char tag, const Bytes &content) {
    return Make(tag, content.data(), content.size());
}
// A constructed element holding the given encodings one after the other.
inline Bytes Wrap(unsigned char tag, std::initializer_list<const Bytes *> parts) {
    size_t n = 0;
    for (const Bytes *b : parts) n += b->size();
    Bytes out;
    out.reserve(HeaderSize(n) + n);
    AppendHeader(out, tag, n);
    for (const Bytes *b : parts) out.insert(out.end(), b->begin(), b->end());
    return out;
}

// Contents of a DER INTEGER for an unsigned big-endian value: leading zero
// octets dropped, one 00 put back when the top bit would be set.
inline size_t UnsignedIntegerContentSize(const unsigned char *p, size_t n) {
    while (n > 1 && p[0] == 0) { ++p; --n; }
    if (n == 0) return 1;
    return n + ((p[0] & 0x80) ? 1 : 0);
}
// Writes the INTEGER contents for p[0..n) to out (UnsignedIntegerContentSize bytes).
inline void WriteUnsignedIntegerContent(const unsigned char *p, size_t n, unsigned char *out) {
    while (n > 1 && p[0] == 0) { ++p; --n; }
    if (n == 0) { out[0] = 0; return; }
    if (p[0] & 0x80) *out++ = 0;
    std::memcpy(out, p, n);
}
inline Bytes SmallInteger(unsigned long v) {
    unsigned char buf[sizeof(unsigned long)];
    for (size_t i = 0; i < sizeof buf; ++i) buf[sizeof buf - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
    Bytes content(UnsignedIntegerContentSize(buf, sizeof buf));
    WriteUnsignedIntegerContent(buf, sizeof buf, content.data());
    return Make(kInteger, content);
}
// Non-negative INTEGER value that fits a long; false otherwise.
inline bool ReadSmallInteger(const Tlv &t, long &v) {
    if (t.tag != kInteger || t.len == 0 || t.len > 4 || (t.value[0] & 0x80)) return false;
    unsigned long x = 0;
    for (size_t i = 0; i < t.len; ++i) x = (x << 8) | t.value[i];
    v = static_cast<long>(x);
    return true;
}

// PKCS #15 flag sets: flag n is bit n from the most significant bit of the
// first octet; trailing zero bits are dropped.
inline Bytes FlagBits(uint32_t flags) {
    if (flags == 0) return Bytes{kBitString, 0x01, 0x00};
    int highest = 0;
    for (int i = 0; i < 32; ++i)
        if (flags & (1u << i)) highest = i;
    const size_t octets = static_cast<size_t>(highest / 8 + 1);
    Bytes content(1 + octets, 0);
    for (int i = 0; i <= highest; ++i)
        if (flags & (1u << i)) content[1 + i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
    content[0] = static_cast<unsigned char>(7 - highest % 8);
    return Make(kBitString, content);
}
inline bool ReadFlagBits(const Tlv &t, uint32_t &flags) {
    if (t.tag != kBitString || t.len == 0 || t.value[0] > 7) return false;
    flags = 0;
    const size_t octets = t.len - 1;
    for (size_t i = 0; i < octets && i < 4; ++i)
        for (int b = 0; b < 8; ++b)
            if (t.value[1 + i] & (0x80 >> b)) flags |= 1u << (i * 8 + b);
    return true;
}

}  // namespace cryptlayer::der
