#include "iomodule_standin.h"

#include <httplib.h>

struct IoModuleStandIn::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex m;
    std::string alarm = "0";
    std::chrono::milliseconds delay{0};
    std::vector<Request> log;
    std::string host;
};

IoModuleStandIn::IoModuleStandIn() : d(std::make_unique<Impl>()) {
    d->server.Post("/status.xml", [this](const httplib::Request& req, httplib::Response& res) {
        Request r{req.target, std::chrono::steady_clock::now()};
        std::string alarm;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(d->m);
            d->log.push_back(r);
            alarm = d->alarm;
            delay = d->delay;
        }
        if (onRequest) onRequest(r);
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        res.set_content("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<response>\r\n<In1_alarm>" + alarm +
                            "</In1_alarm>\r\n<Relay1>0</Relay1>\r\n</response>\r\n",
                        "text/xml");
    });
}

IoModuleStandIn::~IoModuleStandIn() {
    stop();
}

int IoModuleStandIn::start(const std::string& host, int port) {
    d->host = host;
    if (port == 0)
        port_ = d->server.bind_to_any_port(host);
    else
        port_ = d->server.bind_to_port(host, port) ? port : 0;
    if (port_ <= 0) {
        port_ = 0;
        return 0;
    }
    d->thread = std::thread([this] { d->server.listen_after_bind(); });
    return port_;
}

void IoModuleStandIn::stop() {
    if (d->thread.joinable()) {
        d->server.stop();
        d->thread.join();
    }
}

QString IoModuleStandIn::address() const {
    return QString::fromStdString(d->host) + QLatin1Char(':') + QString::number(port_);
}

void IoModuleStandIn::set_alarm(const std::string& value) {
    std::lock_guard lock(d->m);
    d->alarm = value;
}

void IoModuleStandIn::set_reply_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(d->m);
    d->delay = delay;
}

std::vector<IoModuleStandIn::Request> IoModuleStandIn::requests() const {
    std::lock_guard lock(d->m);
    return d->log;
}

std::vector<IoModuleStandIn::Request> IoModuleStandIn::relay_requests() const {
    std::vector<Request> out;
    for (const Request& r : requests()) {
        const auto q = r.target.find('?');
        if (q == std::string::npos) continue;
        const std::string query = r.target.substr(q);
        if (query == "?r1=1" || query == "?r1=0") out.push_back(r);
    }
    return out;
}

void IoModuleStandIn::clear() {
    std::lock_guard lock(d->m);
    d->log.clear();
}
