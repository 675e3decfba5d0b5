// The engine fixture (program folder, embedded database, manual clock) with Tillmaster's window on it.
#pragma once

#include "apperror.h"
#include "engine_fixture.h"
#include "tillmaster_window.h"

#include <QDir>
#include <QHostAddress>
#include <QTemporaryDir>

struct WindowFixture {
    EngineFixture f;
    QTemporaryDir env;
    std::unique_ptr<TTillmaster_> window;
    QStringList errors;
    QStringList messages;
    QList<QHostAddress> addresses{QHostAddress(QStringLiteral("10.0.0.2"))};

    // Folder, database, APPDATA and runtime folder; the window when create is set.
    bool open(bool create = true) {
        qputenv("APPDATA", env.filePath(QStringLiteral("appdata")).toUtf8());
        QDir().mkpath(env.filePath(QStringLiteral("run")));
        qputenv("VEK_RUNTIME_DIR", env.filePath(QStringLiteral("run")).toUtf8());
        Clock::setDefault(&f.clock);
        set_error_sink([this](const QString& m) { errors << m; });
        QString error;
        if (!f.open(&error)) {
            qWarning("%s", qPrintable(error));
            return false;
        }
        if (create) make_window();
        return true;
    }
    ~WindowFixture() {
        window.reset();
        set_error_sink({});
        Clock::setDefault(nullptr);
    }
    TTillmaster_& make_window() {
        window.reset();
        // The addresses are injected before loading, so serverip resolves against them.
        window = std::make_unique<TTillmaster_>(*f.engine, *f.dbs, nullptr, [this] { return addresses; });
        window->show_message = [this](const QString& m) { messages << m; };
        return *window;
    }
    QString ini() const { return f.cur + QStringLiteral("settings.ini"); }
    QByteArray ini_bytes() const {
        QFile file(ini());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void write_ini(const QByteArray& bytes) const {
        QFile file(ini());
        if (file.open(QIODevice::WriteOnly)) file.write(bytes);
    }
};
