// Stand-in for a network camera: a multipart/x-mixed-replace JPEG stream at /stream and a single
// picture at /picture.jpg, drawn at run time. Scenes and faults switch through the API or the control
// path /control?scene=…&fault=…&fps=…&size=WxH.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <cstdint>
#include <memory>
#include <string>

class CameraStandIn {
public:
    enum class Scene {
        Empty,
        Customer,  // a customer standing perfectly still: every picture the same
        LightOn,
        Drift,
        OtherSize,
        Moving,    // a customer who sways a little from picture to picture, as a live camera sees one
    };
    enum class Fault {
        None,
        DropMidFrame,   // the connection closes in the middle of the next picture
        CorruptEntropy, // bytes of the compressed data are replaced
        Truncated,      // each picture is cut short, the stream goes on
        WrongBoundary,  // parts are separated by another boundary than the one announced
        NoEoi,          // pictures lack their end marker
        Stall,          // nothing more is sent, the connection stays open
        ErrorStatus,    // 503 for every request
        ExifThumbnail,  // an APP1 segment with a thumbnail picture after the start marker
        Oversized,      // each picture padded past 16 MiB (at most one a second)
        WrongType,      // the stream is a text/html page sent again and again, no pictures
        Garbage,        // well-formed parts whose bodies are not JPEG data
        Trickle,        // a byte every 200 ms of parts that never end
    };

    CameraStandIn();
    ~CameraStandIn();
    CameraStandIn(const CameraStandIn&) = delete;
    CameraStandIn& operator=(const CameraStandIn&) = delete;

    // Listens on host:port (0 picks a free port); returns the port, 0 on failure.
    int start(const std::string& host = "127.0.0.1", int port = 0);
    void stop();
    int port() const;
    QString streamUrl() const;
    QString pictureUrl() const;

    void setScene(Scene s);
    void setFault(Fault f);
    void setFps(int fps);            // pictures per second of the stream; 0 sends as fast as it can
    void setSize(const QSize& size); // picture size of the scenes other than OtherSize
    void setQuality(int quality);

    // The picture of the current scene as drawn and encoded now (fault-free).
    QImage frameImage() const;
    QByteArray frameBytes() const;

    static bool parseScene(const QString& text, Scene& out);
    static bool parseFault(const QString& text, Fault& out);
    // The names parseScene and parseFault take, for usage texts.
    static QString sceneNames();
    static QString faultNames();

    // Counts since start.
    int requests() const;         // every HTTP request
    int streamRequests() const;   // requests of the stream
    int pictureRequests() const;  // requests of the single picture
    int openStreams() const;      // streams being sent now
    int closedStreams() const;    // streams that ended (client gone or server)
    std::uint64_t framesSent() const;
    std::uint64_t streamBytesSent() const; // bytes of stream bodies, whatever they held

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
