/*
 * Fetches camera pictures over http, https or ftp with libcurl. CameraTransfer::run drives one
 * easy handle through a multi handle and polls it in a loop, and abort can cut that wait short
 * from another thread. Each body piece goes to a caller-supplied sink, which can end the transfer
 * by returning false. fetch_picture collects one bounded body and decodes it. StreamReader runs a
 * transfer on its own thread, feeds the bytes to the JPEG splitter, decodes each picture into a
 * small ring of images and reports through its callbacks.
 */
#include "camera_reader.h"

#include "jpeg_decode.h"
#include "jpeg_splitter.h"

#include <QUrl>
#include <chrono>
#include <cstdio>

#include <curl/curl.h>

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void curl_once() {
    // The function-local static runs curl_global_init once per process, before the first handle is
    // made.
    static CurlGlobal g;
}

struct Sink {
    const std::function<bool(const char*, std::size_t)>* fn;
    CameraTransfer* transfer;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    if (s->transfer->aborted()) return 0;
    const size_t len = size * n;
    // Returning anything other than len makes libcurl end the transfer with a write error; this is
    // how an abort or a refusing sink stops it.
    if (!(*s->fn)(data, len)) return 0;
    return len;
}

// Rate-limited message on stderr: at most one per 10 s per kind.
void note(std::atomic<std::int64_t>& last, const QString& text) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t prev = last.load();
    // prev is 0 only before the first message of this kind.
    if (prev != 0 && now - prev < 10000) return;
    // When two threads race, only the one whose exchange succeeds prints.
    if (!last.compare_exchange_strong(prev, now)) return;
    std::fprintf(stderr, "lookwell: %s\n", text.toLocal8Bit().constData());
}

} // namespace

QString camera_address(const QString& url) {
    const QString a = url.trimmed();
    if (a.isEmpty() || a.contains(QLatin1String("://"))) return a;
    return QStringLiteral("http://") + a;
}

bool camera_scheme_supported(const QString& url) {
    const QString s = QUrl(camera_address(url)).scheme().toLower();
    return s == QLatin1String("http") || s == QLatin1String("https") || s == QLatin1String("ftp");
}

QString redact_url(const QString& url) {
    QUrl u(camera_address(url));
    if (!u.isValid()) return QStringLiteral("(invalid address)");
    // Only the password is hidden; the user name stays in the text.
    if (!u.password().isEmpty()) u.setPassword(QStringLiteral("***"));
    return u.toString();
}

CameraTransfer::CameraTransfer() {
    curl_once();
}

CameraTransfer::~CameraTransfer() = default;

void CameraTransfer::abort() {
    // The flag is set before the lock is taken, so a run loop that is not waiting in poll sees it
    // on its next check.
    aborted_ = true;
    // The lock pairs with run clearing multi_ under the same mutex before cleanup, so a wakeup
    // never reaches a freed multi handle.
    std::lock_guard lock(m_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool CameraTransfer::run(const QString& url, const CameraTimeouts& t, bool wholeLimit,
                         const std::function<bool(const char*, std::size_t)>& sink, QString* error) {
    // aborted_ is never cleared, so once a transfer has been aborted every later run on it reports
    // "aborted".
    if (!camera_scheme_supported(url)) {
        if (error) *error = QStringLiteral("no known scheme");
        return false;
    }
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    if (!easy || !multi) {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (error) *error = QStringLiteral("out of memory");
        return false;
    }
    const QByteArray u = camera_address(url).toUtf8();
    Sink s{&sink, this};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, u.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are not followed, so a redirect reply ends the transfer with the redirect's own
    // body.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"); // direct connection
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // An HTTP status of 400 or more counts as a failure instead of being passed to the sink as a
    // body.
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    // No signals are used, so libcurl's time-outs work on a thread that is not the main one.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(t.connectMs));
    if (wholeLimit) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(t.fetchMs));
    } else {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // In stream mode only silence ends the transfer: less than 1 byte per second for the whole
        // period, rounded up to seconds, so 60000 ms gives 60 s and 1500 ms gives 2 s.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, long((t.silentMs + 999) / 1000));
    }
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_multi_add_handle(multi, easy);
    {
        std::lock_guard lock(m_);
        multi_ = multi;
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done && !aborted_) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        // A DONE message carries the transfer's own result.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        // running == 0 with no DONE message still ends the loop, and the result then stays
        // CURLE_OK.
        if (done || running == 0) {
            done = true;
            break;
        }
        if (aborted_) break;
        // The wait is at most 1 s; curl_multi_wakeup from abort ends it at once.
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard lock(m_);
        multi_ = nullptr;
    }
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
    // An abort takes precedence over whatever result the transfer reached.
    if (aborted_) {
        if (error) *error = QStringLiteral("aborted");
        return false;
    }
    if (result != CURLE_OK) {
        if (error)
            *error = QString::fromUtf8(errbuf[0] ? errbuf : curl_easy_strerror(result)).replace(QString::fromUtf8(u), redact_url(url));
        return false;
    }
    return true;
}

bool fetch_picture(CameraTransfer& transfer, const QString& url, const CameraTimeouts& t, QImage& out,
                   QString* error, std::size_t maxBytes) {
    QByteArray body;
    bool tooBig = false;
    const bool ok = transfer.run(
        url, t, true,
        [&](const char* d, std::size_t n) {
            // When the limit is exceeded the sink refuses, the transfer ends with a write error,
            // and tooBig is checked first so that the message names the size.
            if (std::size_t(body.size()) + n > maxBytes) {
                tooBig = true;
                return false;
            }
            body.append(d, qsizetype(n));
            return true;
        },
        error);
    if (tooBig) {
        if (error) *error = QStringLiteral("picture larger than %1 bytes").arg(maxBytes);
        return false;
    }
    if (!ok) return false;
    return decode_jpeg(body, out, error);
}

StreamReader::StreamReader(QString url, CameraTimeouts t) : url_(std::move(url)), t_(t) {}

StreamReader::~StreamReader() {
    // The transfer is aborted before the join, so the thread ends and no callback runs once the
    // members are gone.
    abort();
    join();
}

void StreamReader::start() {
    thread_ = std::thread([this] { run(); });
}

void StreamReader::abort() {
    transfer_.abort();
}

void StreamReader::join() {
    if (thread_.joinable()) thread_.join();
}

void StreamReader::run() {
    // This static is shared by every StreamReader, so the stderr rate limit applies to the whole
    // process.
    static std::atomic<std::int64_t> lastNote{0};
    auto trouble = [this](const QString& kind, const QString& text) {
        if (onTrouble)
            onTrouble(kind, text);
        else
            note(lastNote, text);
    };
    TIEJpegAcquireStream splitter;
    // A few pictures in turn: one not held by the window any more is decoded into again.
    QImage ring[3];
    int next = 0;
    splitter.onPicture = [&](const std::uint8_t* data, std::size_t size) {
        QImage* target = nullptr;
        for (int k = 0; k < 3 && !target; ++k) {
            QImage& img = ring[(next + k) % 3];
            // A QImage that no other copy shares can be decoded into without changing a picture
            // the window still holds; when all three are shared, ring[next] is used anyway.
            if (img.isNull() || img.isDetached()) target = &img;
        }
        if (!target) target = &ring[next];
        next = (next + 1) % 3;
        QString why;
        if (!decode_jpeg(data, size, *target, &why)) {
            *target = QImage();
            ++failed_;
            trouble(QStringLiteral("decode"), QStringLiteral("undecodable picture from %1: %2").arg(redact_url(url_), why));
            return;
        }
        ++pictures_;
        if (onFrame) onFrame(*target);
    };
    QString why;
    transfer_.run(
        url_, t_, false,
        [&](const char* d, std::size_t n) {
            const std::uint64_t dropped = splitter.dropped();
            splitter.Write(d, std::int32_t(n));
            // The splitter's dropped counter is read before and after the write, so a change means
            // this piece finished off an oversized picture.
            if (splitter.dropped() != dropped)
                trouble(QStringLiteral("size"), QStringLiteral("picture from %1 larger than %2 MiB dropped")
                                                    .arg(redact_url(url_))
                                                    .arg(TIEJpegAcquireStream::kMaxPicture / (1024 * 1024)));
            // An abort ends the transfer from the sink as well.
            return !transfer_.aborted();
        },
        &why);
    if (onEnded) onEnded(transfer_.aborted(), why);
}
