// Starting the test peers and reading what they recorded.
#pragma once

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <memory>
#include <vector>

// An unset VEK_TEST_BIN_DIR gives "/" followed by the name.
inline QString peer_program(const QString& name) {
    return qEnvironmentVariable("VEK_TEST_BIN_DIR") + "/" + name;
}

// A file that cannot be opened reads as no lines; a final "\n" adds no empty line, but CR
// characters stay in the lines.
inline QStringList read_log(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}

// Peers started by one test; whatever still runs is killed at the end.
class Peers {
public:
    // Kills every peer still running and waits up to five seconds for each, so no peer outlives
    // the test.
    ~Peers() {
        for (auto& p : list_) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }
    // Always runs window_peer, whatever args hold, and does not wait for it to start; the QProcess
    // stays owned here, so the pointer is valid until this Peers object is destroyed.
    QProcess* start(const QStringList& args,
                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(peer_program("window_peer"), args);
        list_.push_back(std::move(p));
        return list_.back().get();
    }

private:
    std::vector<std::unique_ptr<QProcess>> list_;
};
