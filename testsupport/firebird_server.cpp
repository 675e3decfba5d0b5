/*
 * Runs a private Firebird server as a child process, taking the server, isql and shared files from
 * fixed system paths. start() fills a temporary root with copied configuration, the message file
 * and a link to the character sets, and makes the security database once by running isql. It then
 * writes firebird.conf with the chosen port and starts the server, polling TCP until it accepts
 * connections. stop() kills the process and drops it, and the destructor calls stop(). A restart
 * reuses port_, so paths built by path() stay valid.
 */
#include "firebird_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <csignal>
#include <stdexcept>
#include <sys/prctl.h>

namespace {

const char* const kServer = "/usr/sbin/firebird";
const char* const kIsql = "/usr/bin/isql-fb";
const char* const kSystemConf = "/etc/firebird/3.0";
const char* const kMessages = "/usr/lib/x86_64-linux-gnu/firebird/3.0/firebird.msg";
const char* const kIntl = "/usr/lib/x86_64-linux-gnu/firebird/3.0/intl";

// Every failure here becomes a std::runtime_error, which is what the header promises callers.
[[noreturn]] void fail(const QString& what) {
    throw std::runtime_error(what.toStdString());
}

// The port comes from listening on 0. The probe closes when it leaves scope, so the port is only
// known to be free at that moment; start() therefore makes up to three attempts.
quint16 free_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) fail("no free port: " + probe.errorString());
    return probe.serverPort();
}

void write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // A short write counts as a failure, the same as a failed open.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) fail("cannot write " + path);
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    // A missing or unreadable file gives an empty array, so start() then writes an empty copy of
    // that configuration file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The environment that points the engine at the private root instead of the system's.
QProcessEnvironment server_env(const QString& root) {
    // The server gets the caller's environment with FIREBIRD* redirected to the root. ISC_USER and
    // ISC_PASSWORD are removed so the children do not pick up the caller's credentials.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FIREBIRD", root);
    env.insert("FIREBIRD_LOCK", root + "/lock");
    env.insert("FIREBIRD_TMP", root + "/tmp");
    env.remove("ISC_USER");
    env.remove("ISC_PASSWORD");
    return env;
}

} // namespace

FirebirdServer::FirebirdServer(const QString& password) : password_(password) {}

FirebirdServer::~FirebirdServer() {
    stop();
}

QString FirebirdServer::dataFolder() const {
    return root_.path() + "/data";
}

QString FirebirdServer::path(const QString& file) const {
    return QStringLiteral("127.0.0.1/%1:%2").arg(port_).arg(file);
}

qint64 FirebirdServer::pid() const {
    // Gives 0 before the first start and after stop(), since server_ is null then.
    return server_ ? server_->processId() : 0;
}

bool FirebirdServer::running() const {
    return server_ && server_->state() == QProcess::Running;
}

void FirebirdServer::start() {
    // While the server runs, a second start() rewrites nothing.
    if (running()) return;
    if (!root_.isValid()) fail("no temporary folder for the server");
    const QString root = root_.path();
    for (const char* sub : {"lock", "tmp", "data"}) QDir(root).mkpath(sub);
    // Files are copied only when absent, so a restart keeps the root's existing files.
    for (const char* name : {"databases.conf", "plugins.conf", "fbtrace.conf"}) {
        const QString to = root + "/" + name;
        if (!QFile::exists(to)) write_file(to, read_file(QString(kSystemConf) + "/" + name));
    }
    const QString msg = root + "/firebird.msg";
    if (!QFile::exists(msg) && !QFile::copy(kMessages, msg)) fail(QString("cannot copy ") + kMessages);
    // The character sets are looked up below the root.
    const QString intl = root + "/intl";
    if (!QFileInfo::exists(intl) && !QFile::link(kIntl, intl)) fail(QString("cannot link ") + kIntl);

    // The security database, made once per root with SYSDBA's password.
    const QString security = root + "/security3.fdb";
    auto writeConf = [&](quint16 port) {
        write_file(root + "/firebird.conf", QStringLiteral("ServerMode = Super\n"
                                                           "RemoteServicePort = %1\n"
                                                           "RemoteBindAddress = 127.0.0.1\n"
                                                           "SecurityDatabase = %2\n"
                                                           "AuthServer = Srp\n"
                                                           "UserManager = Srp\n"
                                                           "UdfAccess = None\n")
                                                .arg(port)
                                                .arg(security)
                                                .toUtf8());
    };
    if (!QFile::exists(security)) {
        // Port 0 here only gives isql a firebird.conf that names the security database; no server
        // listens yet. Doubling the quotes keeps the password inside its SQL literal, so "it's" is
        // written as 'it''s'.
        writeConf(0);
        QString pw = password_;
        pw.replace("'", "''");
        write_file(root + "/init.sql",
                   QStringLiteral("create database '%1';\ncommit;\n"
                                  "create user SYSDBA password '%2' using plugin Srp;\ncommit;\n")
                       .arg(security, pw)
                       .toUtf8());
        QProcess isql;
        isql.setProcessEnvironment(server_env(root));
        isql.setWorkingDirectory(root);
        isql.setProcessChannelMode(QProcess::MergedChannels);
        isql.start(kIsql, {"-q", "-user", "SYSDBA", "-i", root + "/init.sql"});
        // Failure also covers isql exiting with 0 without creating the file. Its merged output
        // becomes the error text.
        if (!isql.waitForFinished(60000) || isql.exitCode() != 0 || !QFile::exists(security))
            fail("cannot make the security database: " + QString::fromLocal8Bit(isql.readAll()));
        // This removes the plain-text password from the root once the security database exists.
        QFile::remove(root + "/init.sql");
    }

    QString lastError;
    // A start after a stop keeps the port, so that the [DB] paths given out reach the server again.
    const bool again = port_ != 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!again) port_ = free_port();
        writeConf(port_);
        server_ = std::make_unique<QProcess>();
        server_->setProcessEnvironment(server_env(root));
        server_->setWorkingDirectory(root);
        server_->setProcessChannelMode(QProcess::MergedChannels);
        // The server must not outlive a test that crashes.
        server_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        server_->start(kServer, {});
        if (!server_->waitForStarted(10000)) {
            lastError = "cannot start " + QString(kServer) + ": " + server_->errorString();
            server_.reset();
            continue;
        }
        // Each connect waits up to 500 ms, and waitForFinished(100) both pauses and notices an
        // early exit. The loop ends on success, on process exit, or after 20 s.
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && server_->state() == QProcess::Running) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(500)) {
                probe.abort();
                return;
            }
            server_->waitForFinished(100);
        }
        lastError = QStringLiteral("the server did not accept connections on port %1: %2")
                        .arg(port_)
                        .arg(QString::fromLocal8Bit(server_->readAll()));
        // stop() kills the process and resets server_ but keeps port_, so the next attempt starts
        // from a fresh QProcess.
        stop();
    }
    // After three failed attempts, only the last attempt's message is raised.
    fail(lastError);
}

void FirebirdServer::stop() {
    if (!server_) return;
    if (server_->state() != QProcess::NotRunning) {
        // QProcess::kill sends SIGKILL on Unix. The wait is capped at 10 s, and server_ is dropped
        // either way.
        server_->kill();
        server_->waitForFinished(10000);
    }
    server_.reset();
}
