// Test helper: one browser session over libcurl, with its own cookie jar and keep-alive connection.
#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <curl/curl.h>

// Tests drive an HTTP server through Browser, whose single libcurl easy handle keeps its
// connection and an in-memory cookie jar from one request to the next, so successive calls act as
// one browser session. Each send() builds a fresh Reply, points the body and header callbacks at
// it, performs the request, and fills in the status, or sets failed and error when libcurl reports
// no answer. Reply keeps only the header lines of the final response, and header() and json() read
// them back. sessionId() and setSessionId() read and replace the skyrail_session cookie in that
// jar between requests.
struct Reply {
    long status = 0;
    QByteArray body;
    QList<QByteArray> headers; // "Name: value" lines
    // Matches the part before the first colon without regard to case, so a line with nothing
    // before its colon never matches; the first matching line wins and its trimmed value is
    // returned, empty when no line matches.
    QByteArray header(const QByteArray& name) const {
        for (const QByteArray& h : headers) {
            const int colon = int(h.indexOf(':'));
            if (colon > 0 && h.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0) return h.mid(colon + 1).trimmed();
        }
        return {};
    }
    // An empty object when the body is not JSON or holds an array rather than an object.
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    bool failed = false; // no answer at all
    QString error;
};

class Browser {
public:
    // host as it goes in the address ("[::1]" for IPv6); from: the local address to connect from.
    explicit Browser(int port, const QByteArray& host = "127.0.0.1", const QByteArray& from = {})
        : base_("http://" + host + ":" + QByteArray::number(port)) {
        curl_ = curl_easy_init();
        if (!from.isEmpty()) {
            // The "host!" prefix makes libcurl take from as a local address or host name rather
            // than as an interface name.
            from_ = "host!" + from;
            curl_easy_setopt(curl_, CURLOPT_INTERFACE, from_.constData());
        }
        curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, ""); // cookies kept in memory, per browser
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
        // Keeps libcurl from raising signals for its timeouts and name lookups.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    }
    ~Browser() { curl_easy_cleanup(curl_); }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    Reply get(const QByteArray& path, const QList<QByteArray>& headers = {}) { return send("GET", path, {}, headers); }
    Reply post(const QByteArray& path, const QJsonObject& body = {}, const QList<QByteArray>& headers = {}) {
        return send("POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), headers);
    }
    Reply send(const QByteArray& method, const QByteArray& path, const QByteArray& body,
               const QList<QByteArray>& headers = {}) {
        Reply r;
        const QByteArray url = base_ + path;
        curl_easy_setopt(curl_, CURLOPT_URL, url.constData());
        // Clears a verb left by an earlier send, so a GET or POST that follows a PUT-like call is
        // not sent under the old verb.
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
        if (method == "GET") {
            curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(curl_, CURLOPT_POST, 1L);
            // body outlives curl_easy_perform below; the size is set explicitly, so libcurl does
            // not measure the body with strlen.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.constData());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            // Any method other than GET and POST goes out as a POST with its verb renamed, so it
            // carries the body the same way.
            if (method != "POST") curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.constData());
        }
        curl_slist* list = nullptr;
        // Every request, GET included, is labelled as JSON; the caller's headers are appended
        // after this line.
        list = curl_slist_append(list, "Content-Type: application/json");
        for (const QByteArray& h : headers) list = curl_slist_append(list, h.constData());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Browser::onBody);
        // Both callbacks fill r, the Reply local to this call, so nothing carries over from the
        // previous request.
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Browser::onHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r);
        const CURLcode rc = curl_easy_perform(curl_);
        // The request has finished by now, so the header list can be freed.
        curl_slist_free_all(list);
        if (rc != CURLE_OK) {
            r.failed = true;
            r.error = QString::fromUtf8(curl_easy_strerror(rc));
        }
        // Read even after a failure; the code stays 0 when no response arrived.
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
        return r;
    }

    // The session cookie as the jar holds it, "" when none.
    QByteArray sessionId() const {
        curl_slist* cookies = nullptr;
        curl_easy_getinfo(curl_, CURLINFO_COOKIELIST, &cookies);
        QByteArray id;
        for (curl_slist* c = cookies; c; c = c->next) {
            const QList<QByteArray> f = QByteArray(c->data).split('\t');
            // Cookie list lines are tab-separated in the Netscape format, with the name in field 5
            // and the value in field 6; when several lines match, the last one wins.
            if (f.size() >= 7 && f[5] == "skyrail_session") id = f[6];
        }
        curl_slist_free_all(cookies);
        return id;
    }
    // Replaces the jar's session cookie (an unknown or stolen id).
    void setSessionId(const QByteArray& id) {
        // "ALL" empties the whole jar, so the line added next is the only cookie left.
        curl_easy_setopt(curl_, CURLOPT_COOKIELIST, "ALL");
        const QByteArray line = "127.0.0.1\tFALSE\t/\tFALSE\t0\tskyrail_session\t" + id;
        curl_easy_setopt(curl_, CURLOPT_COOKIELIST, line.constData());
    }

private:
    static size_t onBody(char* p, size_t size, size_t n, void* user) {
        static_cast<Reply*>(user)->body.append(p, qsizetype(size * n));
        // Returning fewer bytes than were given would make libcurl abort the transfer.
        return size * n;
    }
    static size_t onHeader(char* p, size_t size, size_t n, void* user) {
        auto* r = static_cast<Reply*>(user);
        const QByteArray line = QByteArray(p, qsizetype(size * n)).trimmed();
        if (line.startsWith("HTTP/")) r->headers.clear(); // a 100 Continue before the answer
        else if (!line.isEmpty()) r->headers << line;
        return size * n;
    }

    QByteArray base_, from_;
    CURL* curl_ = nullptr;
};
