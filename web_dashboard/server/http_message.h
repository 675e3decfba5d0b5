// A request as the server hands it on and the answer made for it: plain copies, so any thread of
// the server may read and fill them.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <string>
#include <strings.h>
#include <utility>
#include <vector>

// A request as it arrived: copied out of the library's buffers, so a worker may read it.
struct HttpRequest {
    std::string method, path, body, remote_addr;
    std::vector<std::pair<std::string, std::string>> headers;
    const std::pair<std::string, std::string>* find(const char* name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name) == 0) return &h;
        return nullptr;
    }
    bool has_header(const char* name) const { return find(name) != nullptr; }
    std::string header(const char* name) const {
        const auto* h = find(name);
        return h ? h->second : std::string();
    }
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body, type;
    void set_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    bool has_header(const char* name) const {
        for (const auto& h : headers)
            if (strcasecmp(h.first.c_str(), name) == 0) return true;
        return false;
    }
    void set_content(std::string b, const char* t) {
        body = std::move(b);
        type = t;
    }
};

inline void send_json(HttpResponse& res, const QJsonObject& o, int status = 200) {
    res.status = status;
    res.set_content(QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(), "application/json; charset=utf-8");
}

inline void send_error(HttpResponse& res, int status, const QString& message) {
    send_json(res, QJsonObject{{"error", message}}, status);
}

inline void send_text(HttpResponse& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
}
