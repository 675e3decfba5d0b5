#include "http_post.h"

#include <QByteArray>
#include <curl/curl.h>
#include <mutex>

namespace {

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
    QByteArray bytes;
    qsizetype limit = 0;
};

// Past the limit the transfer is aborted (a short count fails the call), so an endless reply cannot
// grow the process without bound.
size_t collect(char* data, size_t size, size_t count, void* target) {
    auto* body = static_cast<Body*>(target);
    const size_t n = size * count;
    if (body->bytes.size() + qsizetype(n) > body->limit) return 0;
    body->bytes.append(data, qsizetype(n));
    return n;
}

// Called by the transfer while it connects, sends or waits (at least once a second); non-zero aborts it.
int progress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

} // namespace

HttpPost::HttpPost() {
    initCurl();
}

QString HttpPost::GetURLAsString2(const QString& url) const {
    return GetURLAsString2(url, nullptr);
}

QString HttpPost::GetURLAsString2(const QString& url, const std::atomic<bool>* cancel, QString* error) const {
    if (cancel && cancel->load()) return QString();
    initCurl();
    CURL* curl = curl_easy_init();
    if (!curl) {
        if (error) *error = QStringLiteral("no HTTP client");
        return QString();
    }
    const QByteArray address = url.toUtf8();
    Body body;
    body.limit = max_body_bytes;
    curl_easy_setopt(curl, CURLOPT_URL, address.constData());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_0));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeout_ms));
    // Sending and waiting for the reply: give up after timeout_ms without a single byte moving.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long((timeout_ms + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (cancel) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(cancel));
    }
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc == CURLE_OK) return QString::fromUtf8(body.bytes);
    if (error && !(cancel && cancel->load()))
        *error = rc == CURLE_WRITE_ERROR ? QStringLiteral("reply too long") : QString::fromUtf8(curl_easy_strerror(rc));
    return QString();
}
