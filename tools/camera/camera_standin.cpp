/*
 * An HTTP server built on httplib that acts as a camera: /picture.jpg answers with one JPEG,
 * /stream with a multipart series of JPEGs paced at the set frame rate, and /control changes the
 * scene, fault, rate or size while clients are connected. Pictures are painted with QPainter,
 * encoded to JPEG and cached; a fault then alters either their bytes or how and when they are
 * sent. Impl holds the state shared by the server threads and the controlling thread: the settings
 * and the cache sit behind mutex m, while the counters and the stopping flag are atomics. start()
 * binds and runs the listener on its own thread. stop() sets stopping first, so every sleeping
 * handler returns, and only then stops the server and joins the thread.
 */
#include "camera_standin.h"

#include <QBuffer>
#include <QPainter>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

using namespace std::chrono;

struct CameraStandIn::Impl {
    httplib::Server server;
    std::thread thread;
    std::string host;
    int port = 0;
    // Guards scene, fault, fps, quality, size, drift, moveStep and cache.
    mutable std::mutex m;
    Scene scene = Scene::Empty;
    Fault fault = Fault::None;
    int fps = 10;
    int quality = 85;
    QSize size{320, 240};
    // Drift step, cycling from 0 to 39; only frame() with advance moves it.
    int drift = 0;
    // Counts advances in the Moving scene; pose() turns it into a width level and a shift.
    std::uint32_t moveStep = 0;
    // Keyed by scene, width, height, step and quality, so a change to any of them gets a new
    // encoding.
    std::map<std::tuple<int, int, int, int, int>, QByteArray> cache;
    std::atomic<bool> stopping{false};
    // openStreams goes up when a stream starts and down in its done callback, so it counts live
    // streams; closedStreams only grows.
    std::atomic<int> requests{0}, streamRequests{0}, pictureRequests{0}, openStreams{0}, closedStreams{0};
    std::atomic<std::uint64_t> frames{0}, streamBytes{0};

    // A write of the stream body, counted.
    bool put(httplib::DataSink& sink, const char* data, size_t n) {
        // A false return is handed on by the content providers, which end the stream. Only stream
        // bytes pass through here, so picture bodies are not counted.
        if (!sink.write(data, n)) return false;
        streamBytes += n;
        return true;
    }
    std::atomic<int> faultSerial{0}; // bumps on every fault change, so a drop happens once per setting

    // 9 width levels times 5 shifts give 45 poses.
    static constexpr int kWidths = 9, kShifts = 5;

    // The pose of the moving customer at a step: width level and sideways shift, spread evenly and
    // without a pattern a tick period could follow.
    static int pose(std::uint32_t step) {
        // Multiplies and xor-shifts mix the step, so neighbouring steps land on unrelated poses;
        // the result lies in 0 to 44.
        std::uint32_t x = step * 0x9E3779B9u;
        x ^= x >> 16;
        x *= 0x85EBCA6Bu;
        x ^= x >> 13;
        return int(x % std::uint32_t(kWidths * kShifts));
    }

    // `step` is the drift step for Drift and the pose for Moving.
    QImage draw(Scene s, QSize sz, int step) const {
        const int driftStep = step;
        // OtherSize changes the picture's own size, for example 320x240 to 200x150, with at least
        // 16 pixels each way.
        if (s == Scene::OtherSize) sz = QSize(std::max(16, sz.width() / 2 + 40), std::max(16, sz.height() / 2 + 30));
        QImage img(sz, QImage::Format_RGB32);
        const int light = s == Scene::LightOn ? 70 : 0;
        const int drift = s == Scene::Drift ? driftStep : 0;
        const int w = sz.width(), h = sz.height();
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < w; ++x) {
                // A gradient from 90 at the top left to about 190 at the bottom right, raised by
                // 70 with the light on or by the drift step, and clamped to 255.
                const int base = 90 + (x * 60) / std::max(1, w) + (y * 40) / std::max(1, h) + light + drift;
                const int v = std::clamp(base, 0, 255);
                row[x] = qRgb(v, std::clamp(v + 10, 0, 255), std::clamp(v - 10, 0, 255));
            }
        }
        QPainter p(&img);
        // A counter bar from 10 % to 90 % of the width at 60 % to 70 % of the height; its red
        // rises with the light.
        p.fillRect(QRect(w / 10, h * 6 / 10, w * 8 / 10, h / 10), QColor(std::min(255, 60 + light), 50, 40));
        if (s == Scene::Customer || s == Scene::Moving) {
            // Moving: the body is 24 % to 36 % of the width in steps of 1.5 % and shifts by up to
            // 2 % either way; one width step changes the share of changed pixels of a crop around the
            // whole picture by more than 0.4 percentage points, so two ticks rarely match.
            const int wide = s == Scene::Moving ? step % kWidths - kWidths / 2 : 0;
            const int shift = s == Scene::Moving ? step / kWidths - kShifts / 2 : 0;
            // Worked example at width 320, wide 2 and shift 1: bodyW = 96 + 9 = 105 and left = 160
            // - 52 + 3 = 111.
            const int bodyW = w * 30 / 100 + wide * w * 3 / 200;
            const int left = w / 2 - bodyW / 2 + shift * w / 100;
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(20, 30, 120));
            p.drawRect(QRect(left, h * 15 / 100, bodyW, h * 75 / 100));
            p.setBrush(QColor(230, 190, 160));
            // The head moves with the shift, and odd width levels move it one pixel down.
            p.drawEllipse(QRect(w * 42 / 100 + shift * w / 100, h * 2 / 100 + (wide & 1), w * 16 / 100, h * 16 / 100));
        }
        return img;
    }

    QByteArray encode(const QImage& img) const {
        QByteArray out;
        QBuffer b(&out);
        b.open(QIODevice::WriteOnly);
        // Uses the current quality; callers in this file reach it from frame() with m held.
        img.save(&b, "JPEG", quality);
        return out;
    }

    // Reads scene, drift and moveStep, so m must be held by the caller.
    int stepNow() const {
        if (scene == Scene::Drift) return drift;
        if (scene == Scene::Moving) return pose(moveStep);
        return 0;
    }

    // The encoded picture of the scene now; Drift and Moving move one step per call with advance.
    QByteArray frame(bool advance) {
        std::lock_guard lock(m);
        if (advance && scene == Scene::Drift) drift = (drift + 1) % 40;
        if (advance && scene == Scene::Moving) ++moveStep;
        const int step = stepNow();
        // With advance the step changes on every call, so the 40 drift steps and 45 poses each
        // make their own entry for every size and quality.
        const auto key = std::make_tuple(int(scene), size.width(), size.height(), step, quality);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
        // The cache is emptied all at once when it holds more than 64 pictures, before the new one
        // is added.
        if (cache.size() > 64) cache.clear();
        const QByteArray bytes = encode(draw(scene, size, step));
        cache[key] = bytes;
        return bytes;
    }

    static QByteArray withThumbnail(const QByteArray& jpeg, const QByteArray& thumb) {
        // An APP1 segment placed right after the first two bytes (the start marker), holding
        // "Exif\0\0" followed directly by the thumbnail's JPEG. The big-endian length counts its
        // own two bytes plus the payload: a 1000-byte thumbnail gives payload 1006 and length
        // 1008, written as 03 F0.
        QByteArray payload = QByteArray("Exif\0\0", 6) + thumb;
        const int len = int(payload.size()) + 2;
        QByteArray seg("\xFF\xE1", 2);
        seg.append(char(len >> 8)).append(char(len & 0xFF)).append(payload);
        return jpeg.left(2) + seg + jpeg.mid(2);
    }

    // A run of one-bits (FF 00 is a stuffed FF) in the middle of the compressed data: no Huffman code
    // is all ones, so a decoder meets a code it cannot read.
    static QByteArray corrupt(QByteArray jpeg) {
        const qsizetype sos = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
        if (sos < 0) return jpeg;
        // Starts 20 bytes after the start-of-scan marker and stops 4 bytes short of the end, so
        // the end marker stays intact; below 128 bytes of room the picture is returned unchanged.
        const qsizetype from = sos + 20, to = jpeg.size() - 4;
        if (to - from < 128) return jpeg;
        qsizetype at = from + (to - from) / 3;
        while (at < to && static_cast<unsigned char>(jpeg[at - 1]) == 0xFF) ++at;
        for (qsizetype i = 0; i < 96 && at + i + 1 < to; i += 2) {
            jpeg[at + i] = char(0xFF);
            jpeg[at + i + 1] = char(0x00);
        }
        return jpeg;
    }

    Fault currentFault() const {
        std::lock_guard lock(m);
        return fault;
    }
    int period() const {
        std::lock_guard lock(m);
        // fps 10 gives 100 ms and fps 3 gives 333 ms; 0 means no pacing.
        return fps > 0 ? 1000 / fps : 0;
    }

    // The picture as the current fault has it (single picture and stream parts).
    QByteArray faulty(Fault f, bool advance) {
        QByteArray jpeg = frame(advance);
        switch (f) {
        case Fault::CorruptEntropy: return corrupt(jpeg);
        // Truncated keeps the first 60 %, so 10000 bytes become 6000; NoEoi drops only the last
        // two bytes.
        case Fault::Truncated: return jpeg.left(jpeg.size() * 6 / 10);
        case Fault::NoEoi: return jpeg.left(jpeg.size() - 2);
        case Fault::ExifThumbnail: {
            // The thumbnail always shows the Customer scene at 32x24, whatever scene is set.
            const QImage small = draw(Scene::Customer, QSize(32, 24), 0);
            return withThumbnail(jpeg, encode(small));
        }
        case Fault::Oversized: {
            // Filler in the compressed data, before the end marker.
            const qsizetype pad = qsizetype(16) * 1024 * 1024 + 64 * 1024;
            QByteArray big;
            big.reserve(jpeg.size() + pad);
            big.append(jpeg.constData(), jpeg.size() - 2).append(QByteArray(pad, '\x55')).append(jpeg.right(2));
            return big;
        }
        case Fault::Garbage: {
            // The same amount of bytes without a single marker.
            for (char& c : jpeg)
                if (static_cast<unsigned char>(c) == 0xFF) c = char(0xFE);
            return jpeg;
        }
        // Faults not handled above only change how or when the picture is sent, so they get the
        // plain picture.
        default: return jpeg;
        }
    }

    static const char* htmlPage() {
        return "<!DOCTYPE html>\r\n<html><head><title>Camera</title></head>"
               "<body><form action=\"/login\">User <input name=\"u\"> <input type=\"submit\"></form></body></html>\r\n";
    }

    // Waits until `at` or until the stand-in stops.
    void waitUntil(steady_clock::time_point at) const {
        while (!stopping && steady_clock::now() < at) {
            const auto left = at - steady_clock::now();
            // Sleeps in slices of at most 20 ms, so a stop is noticed within about 20 ms.
            std::this_thread::sleep_for(std::min<steady_clock::duration>(left, milliseconds(20)));
        }
    }

    // True once the fault is no longer Stall; false when the client can no longer be written to or
    // the server is stopping.
    bool waitStall(const httplib::DataSink& sink) {
        while (!stopping && currentFault() == Fault::Stall) {
            std::this_thread::sleep_for(milliseconds(20));
            if (!sink.is_writable()) return false;
        }
        return !stopping;
    }
};

CameraStandIn::CameraStandIn() : d(std::make_unique<Impl>()) {
    // Each connection serves one request and then closes.
    d->server.set_keep_alive_max_count(1);
    d->server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
        // Every request is counted, including /control and unknown paths; Unhandled lets the
        // routing go on.
        ++d->requests;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    d->server.Get("/picture.jpg", [this](const httplib::Request&, httplib::Response& res) {
        ++d->pictureRequests;
        const Fault f = d->currentFault();
        if (f == Fault::ErrorStatus) {
            res.status = 503;
            res.set_content("camera busy", "text/plain");
            return;
        }
        if (f == Fault::Stall) {
            // Headers are not even sent while the camera stalls.
            while (!d->stopping && d->currentFault() == Fault::Stall) std::this_thread::sleep_for(milliseconds(20));
        }
        if (f == Fault::WrongType) {
            res.set_content(Impl::htmlPage(), "text/html");
            return;
        }
        // On a single picture a dropped frame becomes a truncated one. Each request moves Drift
        // and Moving one step, and frames counts the picture before it is sent.
        const QByteArray body = d->faulty(f == Fault::DropMidFrame ? Fault::Truncated : f, true);
        ++d->frames;
        if (f == Fault::Trickle) {
            // A byte every 200 ms while the fault holds, the rest at once after it.
            auto sent = std::make_shared<qsizetype>(0);
            res.set_content_provider(size_t(body.size()), "image/jpeg",
                                     [this, body, sent](size_t, size_t, httplib::DataSink& sink) {
                                         // Returning false ends the connection.
                                         if (d->stopping) return false;
                                         qsizetype n = body.size() - *sent;
                                         if (d->currentFault() == Fault::Trickle) {
                                             d->waitUntil(steady_clock::now() + milliseconds(200));
                                             n = std::min<qsizetype>(n, 1);
                                         }
                                         if (!sink.write(body.constData() + *sent, size_t(n))) return false;
                                         *sent += n;
                                         return true;
                                     });
            return;
        }
        res.set_content(body.toStdString(), "image/jpeg");
    });
    d->server.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
        ++d->streamRequests;
        if (d->currentFault() == Fault::ErrorStatus) {
            res.status = 503;
            res.set_content("camera busy", "text/plain");
            return;
        }
        // A stream answered with 503 is never counted as open.
        ++d->openStreams;
        // The time of the next part; it is shared by all calls of this stream's provider.
        auto next = std::make_shared<steady_clock::time_point>(steady_clock::now());
        res.set_header("Cache-Control", "no-cache");
        if (d->currentFault() == Fault::WrongType) {
            // What answers at the address is a web page, sent again at the picture rate.
            res.set_content_provider(
                "text/html",
                [this, next](size_t, httplib::DataSink& sink) {
                    *next += milliseconds(std::max(d->period(), 100));
                    d->waitUntil(*next);
                    if (d->stopping) return false;
                    const char* page = Impl::htmlPage();
                    return d->put(sink, page, std::strlen(page));
                },
                [this](bool) {
                    --d->openStreams;
                    ++d->closedStreams;
                });
            return;
        }
        const int serialAtStart = d->faultSerial.load();
        // Set one below the fault serial at the start, so the first part sent under DropMidFrame
        // on this stream is cut.
        auto dropped = std::make_shared<int>(serialAtStart - 1);
        auto trickle = std::make_shared<std::pair<std::string, size_t>>(); // the part and how much of it went
        res.set_content_provider(
            "multipart/x-mixed-replace; boundary=frame",
            [this, next, dropped, trickle](size_t, httplib::DataSink& sink) {
                if (d->stopping) return false;
                // While stalled, the stream stays open and silent.
                if (!d->waitStall(sink)) return false;
                if (d->currentFault() == Fault::Trickle) {
                    auto& [part, at] = *trickle;
                    if (at >= part.size()) {
                        // The trickled part is built from a picture without a fault, so it is a
                        // complete, valid part.
                        const QByteArray jpeg = d->faulty(Fault::None, true);
                        part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) +
                               "\r\n\r\n" + jpeg.toStdString() + "\r\n";
                        at = 0;
                    }
                    d->waitUntil(steady_clock::now() + milliseconds(200));
                    *next = steady_clock::now();
                    if (d->stopping) return false;
                    return d->put(sink, part.data() + at++, 1);
                }
                if (trickle->second < trickle->first.size()) {
                    // The trickle ended: the rest of its part at once.
                    const bool ok = d->put(sink, trickle->first.data() + trickle->second, trickle->first.size() - trickle->second);
                    trickle->first.clear();
                    trickle->second = 0;
                    if (!ok) return false;
                }
                int period = d->period();
                // Oversized parts go out at most once a second, each over 16 MiB.
                if (d->currentFault() == Fault::Oversized) period = std::max(period, 1000);
                if (period > 0) {
                    *next += milliseconds(period);
                    d->waitUntil(*next);
                    // Once more than 1 s behind, the schedule restarts from now: at fps 10 a 3 s
                    // write would otherwise be followed by about 30 parts back to back.
                    if (steady_clock::now() - *next > seconds(1)) *next = steady_clock::now();
                }
                if (d->stopping) return false;
                const Fault f = d->currentFault();
                // The fault changed during the wait; returning true without writing lets the next
                // call handle it.
                if (f == Fault::Stall || f == Fault::Trickle) return true;
                const QByteArray jpeg = d->faulty(f, true);
                // Parts are delimited by "--other" while the content type announces
                // boundary=frame.
                const char* boundary = f == Fault::WrongBoundary ? "--other" : "--frame";
                const std::string head = std::string(boundary) +
                                         "\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                         std::to_string(jpeg.size()) + "\r\n\r\n";
                if (!d->put(sink, head.data(), head.size())) return false;
                if (f == Fault::DropMidFrame && *dropped != d->faultSerial.load()) {
                    *dropped = d->faultSerial.load();
                    // The head already announced the full length, so the client gets half a
                    // picture; the part is not counted in frames.
                    d->put(sink, jpeg.constData(), size_t(jpeg.size() / 2));
                    return false; // the connection closes mid-picture
                }
                if (!d->put(sink, jpeg.constData(), size_t(jpeg.size()))) return false;
                if (!d->put(sink, "\r\n", 2)) return false;
                // A stream part is counted only once it has been written in full.
                ++d->frames;
                return true;
            },
            [this](bool) {
                --d->openStreams;
                ++d->closedStreams;
            });
    });
    d->server.Get("/control", [this](const httplib::Request& req, httplib::Response& res) {
        // The parameters apply in order: an unknown fault answers 400 after a valid scene has
        // already been set.
        if (req.has_param("scene")) {
            Scene s;
            if (!parseScene(QString::fromStdString(req.get_param_value("scene")), s)) {
                res.status = 400;
                res.set_content("unknown scene", "text/plain");
                return;
            }
            setScene(s);
        }
        if (req.has_param("fault")) {
            Fault f;
            if (!parseFault(QString::fromStdString(req.get_param_value("fault")), f)) {
                res.status = 400;
                res.set_content("unknown fault", "text/plain");
                return;
            }
            setFault(f);
        }
        // atoi turns text that is not a number into 0, which means no pacing.
        if (req.has_param("fps")) setFps(std::atoi(req.get_param_value("fps").c_str()));
        if (req.has_param("size")) {
            const QStringList wh = QString::fromStdString(req.get_param_value("size")).split(QLatin1Char('x'));
            // Expects a value such as "640x480"; any other form is ignored, and setSize ignores
            // sizes that are not positive.
            if (wh.size() == 2) setSize(QSize(wh[0].toInt(), wh[1].toInt()));
        }
        res.set_content("ok\n", "text/plain");
    });
}

CameraStandIn::~CameraStandIn() {
    stop();
}

int CameraStandIn::start(const std::string& host, int port) {
    d->host = host;
    d->stopping = false;
    // Port 0 lets the server pick a free port; the port in use is returned, or 0 when binding
    // failed.
    d->port = port == 0 ? d->server.bind_to_any_port(host) : (d->server.bind_to_port(host, port) ? port : 0);
    if (d->port <= 0) return d->port = 0;
    // listen_after_bind runs on this thread until server.stop().
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    return d->port;
}

void CameraStandIn::stop() {
    // Set first, so handlers sleeping in a stall, trickle or pacing wait return, and stop() and
    // join() can finish.
    d->stopping = true;
    if (d->thread.joinable()) {
        d->server.stop();
        d->thread.join();
    }
}

int CameraStandIn::port() const {
    return d->port;
}

QString CameraStandIn::streamUrl() const {
    return QStringLiteral("http://%1:%2/stream").arg(QString::fromStdString(d->host)).arg(d->port);
}

QString CameraStandIn::pictureUrl() const {
    return QStringLiteral("http://%1:%2/picture.jpg").arg(QString::fromStdString(d->host)).arg(d->port);
}

void CameraStandIn::setScene(Scene s) {
    std::lock_guard lock(d->m);
    d->scene = s;
}

void CameraStandIn::setFault(Fault f) {
    std::lock_guard lock(d->m);
    d->fault = f;
    // The serial goes up on every call, even when the same fault is set again.
    ++d->faultSerial;
}

void CameraStandIn::setFps(int fps) {
    std::lock_guard lock(d->m);
    // Negative rates become 0.
    d->fps = std::max(0, fps);
}

void CameraStandIn::setSize(const QSize& size) {
    std::lock_guard lock(d->m);
    if (size.width() > 0 && size.height() > 0) d->size = size;
}

void CameraStandIn::setQuality(int quality) {
    std::lock_guard lock(d->m);
    // Not checked here; the quality is part of the cache key, so a new value means new encodings.
    d->quality = quality;
}

QImage CameraStandIn::frameImage() const {
    std::lock_guard lock(d->m);
    // Drawn fresh and without advancing; the cache is not used.
    return d->draw(d->scene, d->size, d->stepNow());
}

QByteArray CameraStandIn::frameBytes() const {
    // The current encoded frame, without moving Drift or Moving on.
    return d->frame(false);
}

bool CameraStandIn::parseScene(const QString& t, Scene& out) {
    static const std::map<QString, Scene> names{{"empty", Scene::Empty},     {"customer", Scene::Customer},
                                                {"light", Scene::LightOn},   {"lighton", Scene::LightOn},
                                                {"drift", Scene::Drift},     {"othersize", Scene::OtherSize},
                                                {"moving", Scene::Moving}};
    // Lower case with "_" and "-" removed, so "Light_On" and "light-on" both become "lighton".
    auto it = names.find(t.toLower().remove(QLatin1Char('_')).remove(QLatin1Char('-')));
    if (it == names.end()) return false;
    out = it->second;
    return true;
}

bool CameraStandIn::parseFault(const QString& t, Fault& out) {
    static const std::map<QString, Fault> names{
        {"none", Fault::None},         {"drop", Fault::DropMidFrame},    {"corrupt", Fault::CorruptEntropy},
        {"truncated", Fault::Truncated}, {"wrongboundary", Fault::WrongBoundary}, {"noeoi", Fault::NoEoi},
        {"stall", Fault::Stall},       {"error", Fault::ErrorStatus},    {"503", Fault::ErrorStatus},
        {"exif", Fault::ExifThumbnail}, {"thumbnail", Fault::ExifThumbnail}, {"oversized", Fault::Oversized},
        {"wrongtype", Fault::WrongType}, {"garbage", Fault::Garbage},     {"trickle", Fault::Trickle}};
    // Same normalising as parseScene: "wrong-boundary" becomes "wrongboundary".
    auto it = names.find(t.toLower().remove(QLatin1Char('_')).remove(QLatin1Char('-')));
    if (it == names.end()) return false;
    out = it->second;
    return true;
}

QString CameraStandIn::sceneNames() {
    // Leaves out the lighton alias.
    return QStringLiteral("empty, customer, moving, light, drift, othersize");
}

QString CameraStandIn::faultNames() {
    // Leaves out the aliases 503 and thumbnail.
    return QStringLiteral("none, drop, corrupt, truncated, wrongboundary, noeoi, stall, error, exif, oversized, "
                          "wrongtype, garbage, trickle");
}

int CameraStandIn::requests() const {
    return d->requests;
}
int CameraStandIn::streamRequests() const {
    return d->streamRequests;
}
int CameraStandIn::pictureRequests() const {
    return d->pictureRequests;
}
int CameraStandIn::openStreams() const {
    return d->openStreams;
}
int CameraStandIn::closedStreams() const {
    return d->closedStreams;
}
std::uint64_t CameraStandIn::framesSent() const {
    // Single pictures are counted when their body is built; stream parts are counted only when
    // written in full, so trickled or cut parts are left out.
    return d->frames;
}
std::uint64_t CameraStandIn::streamBytesSent() const {
    // Only bytes of /stream bodies written through put().
    return d->streamBytes;
}
