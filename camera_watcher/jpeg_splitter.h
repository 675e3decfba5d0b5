// Cuts a camera's multipart body into JPEG pictures: everything from a start-of-image marker through
// the end-of-image marker that closes it is one picture; bytes between pictures are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class TIEJpegAcquireStream {
public:
    // A picture that grows past this without its end marker is dropped.
    static constexpr std::size_t kMaxPicture = 16u * 1024u * 1024u;

    TIEJpegAcquireStream();
    ~TIEJpegAcquireStream();
    TIEJpegAcquireStream(const TIEJpegAcquireStream&) = delete;
    TIEJpegAcquireStream& operator=(const TIEJpegAcquireStream&) = delete;

    // Raises VekError "TIEJpegAcquireStream cannot read".
    [[noreturn]] std::int32_t Read(void* buffer, std::int32_t count);
    // Takes every byte; each picture completed by them is handed to onPicture before Write returns.
    std::int32_t Write(const void* buffer, std::int32_t count);
    // Moves within the picture being collected (origin 0 start, 1 current, 2 end); returns the position.
    std::int32_t Seek(std::int32_t offset, std::uint16_t origin);

    // The bytes of one complete picture, valid during the call only.
    std::function<void(const std::uint8_t* data, std::size_t size)> onPicture;

    bool inPicture() const { return fStart; }
    std::size_t collected() const { return fData.size(); }
    // Pictures dropped because they passed kMaxPicture.
    std::uint64_t dropped() const { return dropped_; }

private:
    enum class Seg : std::uint8_t { Scan, Len1, Len2, Skip };
    void finish();

    std::vector<std::uint8_t> fData;
    std::size_t pos_ = 0;
    bool fStart = false;
    bool prevFF_ = false;
    // Before the first start-of-scan marker, application and comment segments are skipped by their
    // length, so that an embedded thumbnail's markers do not end the picture.
    bool header_ = false;
    Seg seg_ = Seg::Scan;
    std::uint32_t segLen_ = 0;
    std::uint32_t skip_ = 0;
    std::uint64_t dropped_ = 0;
};
