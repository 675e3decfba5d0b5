/*
 * Checks a request's head in a fixed order, where the first check that fails writes the answer:
 * the Host field is reduced by host_name and matched against the names read once by readHostNames,
 * then the sizes and the body's framing are checked.
 */
#include "server/request_checks.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <netinet/in.h>
#include <unistd.h>

std::string host_name(const std::string& field) {
    std::string h = field;
    while (!h.empty() && (h.back() == ' ' || h.back() == '\t')) h.pop_back();
    while (!h.empty() && (h.front() == ' ' || h.front() == '\t')) h.erase(0, 1);
    if (!h.empty() && h.front() == '[') {
        const std::size_t close = h.find(']');
        if (close == std::string::npos) return {};
        const std::string rest = h.substr(close + 1);
        // After the bracket only nothing or a colon with digits may follow: "[::1]x" gives empty.
        if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return {};
        h = h.substr(1, close - 1);
        in6_addr a{};
        return inet_pton(AF_INET6, h.c_str(), &a) == 1 ? h : std::string();
    }
    // An unbracketed field loses a port after its last colon; "box:abc" gives empty because the
    // port is not digits.
    if (const std::size_t colon = h.rfind(':'); colon != std::string::npos) {
        if (h.find_first_not_of("0123456789", colon + 1) != std::string::npos) return {};
        h.erase(colon);
    }
    for (char& c : h) c = char(std::tolower(static_cast<unsigned char>(c)));
    // One trailing dot is dropped, so "localhost." matches "localhost".
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

// Each field is split at commas, and every piece must be digits once spaces and tabs are trimmed;
// "44, 044" passes, "44, 45" fails.
bool one_content_length(const HttpRequest& req) {
    std::string length;
    for (const auto& [name, value] : req.headers) {
        if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        std::size_t pos = 0;
        do {
            const std::size_t comma = std::min(value.find(',', pos), value.size());
            std::string v = value.substr(pos, comma - pos);
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t") + 1);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
            // Leading zeros go but one digit always stays: "007" gives "7", "000" gives "0".
            v.erase(0, std::min(v.find_first_not_of('0'), v.size() - 1));
            if (!length.empty() && v != length) return false;
            length = v;
            pos = comma + 1;
        } while (pos <= value.size());
    }
    return true;
}

namespace {

// Runs only after one_content_length passed; for "44, 44" strtoull stops at the comma and yields
// 44, and text that is not a number gives 0.
std::uint64_t content_length(const HttpRequest& req) {
    const std::string v = req.header("Content-Length");
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    return end == v.c_str() ? 0 : std::uint64_t(n);
}

} // namespace

void RequestChecks::readHostNames() {
    hostNames_ = {"localhost"};
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays terminated even when cut.
    if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
        const std::string full = host_name(name);
        hostNames_.insert(full);
        // "box.lan" adds both "box.lan" and its first label "box".
        hostNames_.insert(full.substr(0, full.find('.')));
    }
    for (const std::string& n : options_.hostNames)
        if (const std::string h = host_name(n); !h.empty()) hostNames_.insert(h);
}

bool RequestChecks::ownHost(const std::string& field) const {
    const std::string h = host_name(field);
    // A missing Host header gives an empty name and is refused.
    if (h.empty()) return false;
    in_addr a4{};
    in6_addr a6{};
    return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1 || hostNames_.count(h);
}

int RequestChecks::refuseHead(const HttpRequest& req, std::size_t urlLength, HttpResponse& res) const {
    std::size_t headerBytes = 0;
    // Each line counts its name, its value and 4 more bytes for the ": " and the CRLF.
    for (const auto& [name, value] : req.headers) headerBytes += name.size() + value.size() + 4;
    if (!ownHost(req.header("Host"))) {
        send_text(res, 421, "The dashboard is not served under this name");
    } else if (urlLength > options_.maxUrl) {
        send_text(res, 414, "The address is too long");
    } else if (int(req.headers.size()) > options_.maxHeaderLines || headerBytes > options_.maxHeaderBytes) {
        send_text(res, 431, "The request's header fields are too large");
    } else if (req.has_header("Transfer-Encoding")) {
        // Bodies: a declared length within the limit, never chunked or compressed.
        send_error(res, 411, QStringLiteral("Send the body with a Content-Length"));
    } else if (!one_content_length(req)) {
        // Two lengths could frame the body as a request of its own.
        send_error(res, 400, QStringLiteral("The request gives more than one Content-Length"));
    } else if (req.has_header("Content-Encoding")) {
        send_error(res, 415, QStringLiteral("Compressed bodies are not accepted"));
    } else if (req.has_header("Content-Length") && content_length(req) > options_.maxBody) {
        // A maxBody of 65536 reads "64 KiB".
        send_error(res, 413, QStringLiteral("The body is larger than %1 KiB").arg(options_.maxBody / 1024));
    } else if (req.method == "POST" && !req.has_header("Content-Length")) {
        send_error(res, 411, QStringLiteral("Send the body with a Content-Length"));
    } else {
        return 0;
    }
    return res.status;
}
