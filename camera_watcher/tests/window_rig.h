// The camera window of the in-process tests: a program folder of its own, the manual clock, every
// step run inline, no camera read (pictures come through setLivePicture), the messages and log lines
// collected.
#pragma once

#include "analysis.h"
#include "area_file.h"
#include "cameraform.h"
#include "full_disk.h"
#include "vektools.h"

#include <QApplication>
#include <QMouseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A white picture with its first k pixels (row by row) black; "k@g" makes the background grey g.
QImage frame(const QSize& size, const QString& scene) {
    const QStringList parts = scene.split(QLatin1Char('@'));
    const int k = parts[0].toInt();
    const int g = parts.size() > 1 ? parts[1].toInt() : 255;
    QImage img(size, QImage::Format_RGB32);
    img.fill(qRgb(g, g, g));
    for (int i = 0; i < k && i < size.width() * size.height(); ++i)
        img.setPixel(i % size.width(), i / size.width(), qRgb(0, 0, 0));
    return img;
}

TArea full_area(const QSize& s) {
    TArea a = area_from_polygons({}, s.width(), s.height());
    std::fill(a.mask.begin(), a.mask.end(), 1);
    a.updateRect();
    return a;
}

struct Rig {
    QTemporaryDir dir;
    ManualClock clock;
    std::unique_ptr<Tcameraform> f;
    QString cur;
    int interval = 2;

    explicit Rig(const QMap<QString, QString>& settings = {},
                 const QStringList& args = {QStringLiteral("cam1"), QStringLiteral("Desk 2|i"), QStringLiteral("Desk 2|o")}) {
        cur = dir.path() + QLatin1Char('/');
        QDir().mkpath(cur + "camsettings");
        for (auto it = settings.begin(); it != settings.end(); ++it)
            ini_write(cur + "camsettings/settings.ini", "camera", it.key() + args.value(0), it.value());
        if (settings.contains("check_interval")) interval = settings.value("check_interval").toInt();
        Tcameraform::Options o;
        o.cur = cur;
        o.clock = &clock;
        o.runner = &inline_runner();
        o.guard = false;
        o.readCamera = false;
        f = std::make_unique<Tcameraform>(args, o);
        clock.advance(1000); // the start-up sequence
    }
    void tick() { clock.advance(interval * 1000); }
    // Reference and area from a picture: Snapshot on the stopped window.
    void snapshot(const QImage& live, const TArea& area) {
        f->setLivePicture(live);
        f->setArea(area);
        f->Shape3MouseDown();
    }
};

// Log lines and messages of the window, collected by each test program's initTestCase.
inline QStringList g_log, g_messages;

} // namespace
