/*
 * Splits a byte stream into JPEG pictures with a state machine that survives writes cut at any
 * byte. Outside a picture it hunts for FF D8. Inside one it copies bytes into fData and watches
 * for FF D9, which calls finish to hand the buffer to onPicture and reset for the next start.
 * Until the start-of-scan marker, APPn and COM segments are copied by their two-byte length (Len1,
 * Len2, Skip), so markers inside them do not end the picture. A picture that grows past
 * kMaxPicture is discarded and counted in dropped_.
 */
#include "jpeg_splitter.h"

#include "errors.h"

#include <cstring>

TIEJpegAcquireStream::TIEJpegAcquireStream() {
    // finish clears fData without releasing it, so this reservation serves later pictures too.
    fData.reserve(256 * 1024);
}

TIEJpegAcquireStream::~TIEJpegAcquireStream() = default;

std::int32_t TIEJpegAcquireStream::Read(void*, std::int32_t) {
    throw VekError(QStringLiteral("TIEJpegAcquireStream cannot read"));
}

std::int32_t TIEJpegAcquireStream::Seek(std::int32_t offset, std::uint16_t origin) {
    long long p = offset;
    // A result before the start is clamped to 0.
    if (origin == 1)
        p += static_cast<long long>(pos_);
    else if (origin == 2)
        p += static_cast<long long>(fData.size());
    if (p < 0) p = 0;
    pos_ = static_cast<std::size_t>(p);
    return static_cast<std::int32_t>(pos_);
}

void TIEJpegAcquireStream::finish() {
    pos_ = 0;
    // onPicture sees fData while it is still full; it is cleared only after the callback returns.
    if (onPicture) onPicture(fData.data(), fData.size());
    fData.clear(); // capacity stays for the next picture
    pos_ = 0;
    fStart = false;
    prevFF_ = false;
}

std::int32_t TIEJpegAcquireStream::Write(const void* buffer, std::int32_t count) {
    // Empty or null input takes nothing. A negative count reports 0 bytes taken; otherwise the
    // count itself is returned.
    if (count <= 0 || !buffer) return count < 0 ? 0 : count;
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    const auto* end = p + count;
    while (p < end) {
        if (!fStart) {
            // Outside a picture: find FF D8, a marker split across writes included.
            if (prevFF_ && *p == 0xD8) {
                ++p;
                fData.clear();
                fData.push_back(0xFF);
                fData.push_back(0xD8);
                fStart = true;
                prevFF_ = false;
                header_ = true;
                seg_ = Seg::Scan;
                continue;
            }
            const void* ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
            if (!ff) {
                prevFF_ = false;
                break;
            }
            p = static_cast<const std::uint8_t*>(ff) + 1;
            prevFF_ = true;
            while (p < end && *p == 0xFF) ++p; // FF FF D8: the last FF counts
            continue;
        }

        // Inside a picture.
        if (seg_ == Seg::Skip) {
            const std::size_t n = std::min<std::size_t>(skip_, static_cast<std::size_t>(end - p));
            fData.insert(fData.end(), p, p + n);
            p += n;
            skip_ -= static_cast<std::uint32_t>(n);
            if (skip_ == 0) seg_ = Seg::Scan;
            prevFF_ = false;
        } else if (seg_ == Seg::Len1 || seg_ == Seg::Len2) {
            const std::uint8_t b = *p++;
            fData.push_back(b);
            if (seg_ == Seg::Len1) {
                // The segment length is big-endian and counts its own two bytes: length bytes 00
                // 10 give 16, so 14 payload bytes are then copied without looking for markers.
                segLen_ = std::uint32_t(b) << 8;
                seg_ = Seg::Len2;
            } else {
                segLen_ |= b;
                prevFF_ = false;
                if (segLen_ >= 2) {
                    skip_ = segLen_ - 2;
                    seg_ = skip_ ? Seg::Skip : Seg::Scan;
                } else {
                    // Not a well-formed segment: back to the plain marker rule.
                    seg_ = Seg::Scan;
                    if (b == 0xFF) prevFF_ = true;
                }
            }
        } else {
            if (prevFF_) {
                const std::uint8_t b = *p++;
                fData.push_back(b);
                if (b == 0xD9) {
                    finish();
                    continue;
                }
                if (b == 0xFF) continue; // fill byte: still after FF
                prevFF_ = false;
                if (header_) {
                    // After FF DA the scan data begins and header_ is cleared, so from then on
                    // only FF D9 changes state; other markers are just copied.
                    if (b == 0xDA)
                        header_ = false;
                    else if ((b >= 0xE0 && b <= 0xEF) || b == 0xFE)
                        seg_ = Seg::Len1;
                }
            } else {
                const void* ff = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
                // Copies everything up to and including the next FF in one insert. The byte after
                // that FF is judged on the next turn of the loop, even when it arrives in a later
                // Write.
                const auto* stop = ff ? static_cast<const std::uint8_t*>(ff) + 1 : end;
                fData.insert(fData.end(), p, stop);
                p = stop;
                if (ff) prevFF_ = true;
            }
        }
        if (fStart && fData.size() > kMaxPicture) {
            // No end marker in sight: drop the picture and look for the next start.
            ++dropped_;
            fData.clear();
            // shrink_to_fit followed by reserve asks to give back the grown buffer and start again
            // from the usual 256 KiB.
            fData.shrink_to_fit();
            fData.reserve(256 * 1024);
            fStart = false;
            prevFF_ = false;
            seg_ = Seg::Scan;
        }
    }
    return count;
}
