// The refusals decided from a request's head alone: a Host the dashboard is not served under (DNS
// rebinding), an address or header fields too large, and a body framed other than by one
// Content-Length within the limit.
#pragma once

#include "server/http_message.h"
#include "webserver.h"

#include <set>
#include <string>

// The host part of a Host field, in lower case without a trailing dot ("[::1]:8888" gives
// "::1"); empty when the field is malformed.
std::string host_name(const std::string& field);

// Whether every Content-Length field of the request gives one and the same length (a field may
// list it more than once, "44, 44"); true when there is none.
bool one_content_length(const HttpRequest& req);

class RequestChecks {
public:
    explicit RequestChecks(const ServerOptions& options) : options_(options) {}

    // The names the server answers under besides IP literals: localhost, the machine's name and
    // the options' hostNames. Read when the server starts.
    void readHostNames();
    // An IP literal, or a name of those read.
    bool ownHost(const std::string& field) const;

    // A refusal decided from the request's head alone (0: none), with its answer in res.
    int refuseHead(const HttpRequest& req, std::size_t urlLength, HttpResponse& res) const;

private:
    const ServerOptions& options_;
    std::set<std::string> hostNames_;
};
