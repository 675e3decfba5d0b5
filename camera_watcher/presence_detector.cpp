/*
 * Runs the periodic presence check for one camera. Each tick takes a live picture (from the stream
 * view, or fetched in images mode), crops the watched area and compares it with the reference
 * picture on a worker. Back on the window thread, tickDecide decides whether a customer came in or
 * went out and sends the configured in or out command line. Each tick carries a Tick; cancelTick
 * marks it cancelled, so later worker steps and posted callbacks return at their checks. Once the
 * match stays steady for the inactivity time, the reference is replaced and written as a BMP file
 * in the background; load_image reloads it from file when open_photo fires.
 */
#include "presence_detector.h"

#include "analysis.h"
#include "field_text.h"
#include "image_view.h"
#include "line_sender.h"
#include "safefile.h"
#include "vektools.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <algorithm>
#include <atomic>

// One analysis tick: the cancel flag that Stop and closing set, and the images-mode transfer.
struct PresenceDetector::Tick {
    // Set on the window thread and read by worker threads, hence atomic.
    std::atomic<bool> cancelled{false};
    std::shared_ptr<CameraTransfer> transfer;
    QImage fetched;
    bool fetchedOk = false;
    QString error;
};

PresenceDetector::PresenceDetector(Setup setup, const DetectorControls& controls, DetectorHost host, Clock& clock,
                                   TaskRunner& runner, std::shared_ptr<WindowPoster> poster)
    : streamTimer(clock), open_photo(clock), in_flash(clock), out_flash(clock), setup_(std::move(setup)),
      c_(controls), host_(std::move(host)), clock_(clock), runner_(runner), poster_(std::move(poster)) {
    // Each tick disables streamTimer at its start, and only tickEnd enables it again, while the
    // host is reading.
    streamTimer.onTimer = [this](Timer&) { streamTimerTimer(); };
    open_photo.setInterval(60000);
    open_photo.onTimer = [this](Timer&) { open_photoTimer(); };
    in_flash.setInterval(500);
    // Each flash timer fires once: it disables itself and clears the flash, so the lamp falls back
    // to the presence state.
    in_flash.onTimer = [this](Timer& t) {
        t.setEnabled(false);
        inFlash_ = false;
        paintLamps();
    };
    out_flash.setInterval(500);
    out_flash.onTimer = [this](Timer& t) {
        t.setEnabled(false);
        outFlash_ = false;
        paintLamps();
    };
    sender_ = std::make_unique<CameraLineSender>(
        [folder = setup_.cur](QString& host, QString& port) {
            const QString ini = folder + QStringLiteral("settings.ini");
            // Each read on its own: a default that cannot be written back is still used.
            auto read = [&ini](const char* key, const QString& def) {
                try {
                    return ini_read(ini, QStringLiteral("General"), QString::fromLatin1(key), def);
                } catch (const std::exception&) {
                    return def;
                }
            };
            port = read("serverport", QStringLiteral("888"));
            host = read("serverip", QStringLiteral("0.0.0.0"));
        },
        setup_.serverTimeoutMs);
}

PresenceDetector::~PresenceDetector() {
    // Cancelling first makes the current tick's pending worker and posted steps return at their
    // cancelled check; resetting the sender then joins its thread.
    cancelTick();
    sender_.reset();
}

QString PresenceDetector::areaPath() const {
    return setup_.cur + QStringLiteral("camsettings/") + setup_.camKey + QStringLiteral(".area");
}

void PresenceDetector::start(int intervalMs) {
    streamTimer.setInterval(intervalMs);
    streamTimer.setEnabled(true);
    // Clearing the flag makes the first tick that has a picture load the area again.
    load_selected_area_once = false;
}

void PresenceDetector::stop() {
    cancelTick();
    streamTimer.setEnabled(false);
}

void PresenceDetector::disconnect() {
    sender_->disconnect();
}

void PresenceDetector::cancelTick() {
    if (!aTask) return;
    aTask->cancelled = true;
    // abort stops an images-mode download in progress; the Tick itself lives on in the worker's
    // captures until they finish.
    if (aTask->transfer) aTask->transfer->abort();
    aTask.reset();
}

// ---- area ----

void PresenceDetector::stream_imageSelectionChange() {
    // Tells the next Snapshot press to delete the hourly references taken with the old area.
    selection_changed = true;
    const QImage& pic = c_.stream_image->picture();
    // The area is rebuilt for the size of the picture shown now.
    area_ = area_from_polygons(c_.stream_image->polygons(), pic.width(), pic.height());
}

void PresenceDetector::setArea(const TArea& a) {
    area_ = a;
    c_.stream_image->setPolygons(area_polygons(a));
}

void PresenceDetector::loadArea(const QImage& live) {
    QFile f(areaPath());
    if (areaUnsaved_) {
        // The drawing in memory is newer than the file.
        if (area_.hasPixels() && (area_.width != live.width() || area_.height != live.height())) {
            TArea a = area_;
            fit_area(a, live.width(), live.height());
            setArea(a);
        }
    } else if (f.exists()) {
        QString why;
        std::optional<TArea> a;
        if (f.open(QIODevice::ReadOnly)) a = read_area(f.readAll(), &why);
        else why = f.errorString();
        if (a) {
            fit_area(*a, live.width(), live.height());
            setArea(*a);
        } else {
            // An unreadable or invalid file is logged and the area in use stays.
            lookwell_log(QStringLiteral("area file %1 not used: %2").arg(areaPath(), why));
        }
    }
}

void PresenceDetector::Shape3MouseDown() {
    // The 24 hourly references, camsettings/00 to camsettings/23, are deleted when the area has
    // changed.
    if (selection_changed)
        for (int h = 0; h < 24; ++h)
            QFile::remove(setup_.cur + QStringLiteral("camsettings/%1/").arg(h, 2, 10, QLatin1Char('0')) +
                          setup_.camKey + QStringLiteral(".bmp"));
    selection_changed = false;
    QString why;
    const bool ok = try_replace_file(areaPath(), write_area(area_), &why);
    // Unwritten, the drawing stays in memory: the next Start keeps it instead of the file's.
    areaUnsaved_ = !ok;
    host_.setProblem(QStringLiteral("area"), ok ? QString()
                                                : QStringLiteral("Area file %1 cannot be written: %2; press Snapshot again")
                                                      .arg(QDir::toNativeSeparators(areaPath()), why));
    // Takes a new reference at once for the area just saved.
    forceReference();
}

// ---- analysis tick ----

void PresenceDetector::streamTimerTimer() {
    streamTimer.setEnabled(false);
    auto t = std::make_shared<Tick>();
    aTask = t;
    // incount rises once per tick and is reset only when a tick reaches tickDecide or finds no
    // picture. So after two ticks that ended without analysis (failed fetch, stream down), the
    // third is skipped and the count starts again.
    if (incount >= 2) {
        incount = 0;
        tickEnd(t);
        return;
    }
    incount += 1;
    c_.Shape4->setColour(kLampGrey);
    if (c_.open_image_url->isChecked()) {
        // Images mode: a worker downloads one picture, then posts the result back; the posted step
        // checks cancelled before touching anything.
        t->transfer = std::make_shared<CameraTransfer>();
        const QString url = c_.EditIP->text();
        const CameraTimeouts to = setup_.timeouts;
        auto poster = poster_;
        runner_.worker([t, url, to, poster, this] {
            if (!t->cancelled) t->fetchedOk = fetch_picture(*t->transfer, url, to, t->fetched, &t->error);
            poster->post([t, this] {
                if (t->cancelled) return;
                if (!t->fetchedOk) {
                    host_.cameraProblem(t->error.isEmpty() ? QStringLiteral("no picture") : t->error, true);
                    c_.Shape4->setColour(kLampBlue);
                    tickEnd(t);
                    return;
                }
                host_.showLive(t->fetched);
                // Drops the Tick's hold on the picture now that the view has it.
                t->fetched = QImage();
                tickAnalyse(t);
            });
        });
        return;
    }
    if (host_.streamDown()) {
        // The stream is not being read: like a failed fetch, nothing is analysed.
        c_.Shape4->setColour(kLampBlue);
        tickEnd(t);
        return;
    }
    tickAnalyse(t);
}

void PresenceDetector::tickAnalyse(const std::shared_ptr<Tick>& t) {
    if (t->cancelled) return;
    const QImage live = c_.stream_image->picture();
    if (live.isNull()) {
        // No picture yet: the tick completes without analysis; the area load waits for one.
        c_.Shape4->setColour(host_.healthy());
        incount = 0;
        tickEnd(t);
        return;
    }
    if (!load_selected_area_once) {
        load_selected_area_once = true;
        loadArea(live);
        // With autosave on, the first analysed tick also takes a fresh reference.
        if (host_.reading() && c_.autosave->isChecked()) forceReference();
    }
    // When the area has no pixels, prox_image keeps its last crop.
    if (area_.hasPixels()) prox_image = crop_area(live, area_);
    const QImage ref = c_.saved_image->picture();
    // The worker gets its own QImage values instead of reading widgets from its thread.
    const QImage crop = prox_image;
    auto poster = poster_;
    runner_.worker([t, ref, crop, poster, this] {
        if (t->cancelled) return;
        // empty is true when either picture has no width or no height; tickDecide then reports
        // nothing.
        const bool empty = std::min(ref.width(), crop.width()) <= 0 || std::min(ref.height(), crop.height()) <= 0;
        const double p = match_percentage(ref, crop);
        poster->post([t, p, empty, this] { tickDecide(t, p, empty); });
    });
}

void PresenceDetector::tickDecide(const std::shared_ptr<Tick>& t, double p, bool empty) {
    if (t->cancelled) return;
    lastP = p;
    c_.Label1->setText(number_text(prev_diff) + QLatin1Char('/') + number_text(p));
    // Stable means within 0.2 of the previous value: after 95.0, a reading of 95.1 is stable and
    // 95.3 is not. Stable readings advance the reference countdown; an unstable one resets it to
    // 0.
    const bool stable = prev_diff - 0.2 < p && p < prev_diff + 0.2;
    if (stable) {
        save_image();
    } else {
        c_.Shape3->setColour(kLampGrey);
        countdown = 0;
        c_.lcount->setText(QStringLiteral("0"));
    }
    double threshold = 99;
    // The threshold defaults to 99 when the field is unreadable, but haveT is then false, so no
    // report is made.
    const bool haveT = read_number(c_.basefloat->text(), threshold);
    // Without a common area nothing is reported.
    if (!empty && haveT) {
        // Example with threshold 99: p = 80 lights in and sends the in command. A later p = 99.5
        // lights out and sends the out command. The tick after that clears both, ready for the
        // next customer.
        if (in_lit && out_lit) {
            in_lit = out_lit = false;
        } else if (p < threshold && !in_lit) {
            in_lit = true;
            send_signal(true);
        } else if (p >= threshold && in_lit) {
            out_lit = true;
            if (stable) {
                double it = 7;
                read_number(c_.inactivity_time->text(), it);
                // With an inactivity time of 7, countdown is set to 5, save_image raises it to 6,
                // and the reference is taken on the second stable tick after this one.
                countdown = int(it) - 2;
                save_image();
            }
            send_signal(false);
        }
        paintLamps();
    }
    prev_diff = p;
    c_.Shape4->setColour(host_.healthy());
    incount = 0;
    tickEnd(t);
}

void PresenceDetector::tickEnd(const std::shared_ptr<Tick>& t) {
    if (t->cancelled) return;
    c_.Shape4->setText(QString::number(incount));
    if (aTask == t) aTask.reset();
    if (host_.reading()) streamTimer.setEnabled(true);
}

// ---- references ----

QString PresenceDetector::referencePath() const {
    const QString folder = setup_.cur + QStringLiteral("camsettings/");
    // Hourly references go in a folder named after the current hour, for example
    // camsettings/09/<key>.bmp.
    if (c_.hourlysnapshot->isChecked())
        return folder + QStringLiteral("%1/").arg(clock_.currentDateTime().time().hour(), 2, 10, QLatin1Char('0')) +
               setup_.camKey + QStringLiteral(".bmp");
    return folder + setup_.camKey + QStringLiteral(".bmp");
}

void PresenceDetector::forceReference() {
    double it = 7;
    read_number(c_.inactivity_time->text(), it);
    // With 7, countdown becomes 8, and save_image raises it to 9, which is above 7, so the
    // reference is taken at once.
    countdown = int(it) + 1;
    save_image();
}

void PresenceDetector::save_image() {
    c_.lcount->setText(QString::number(countdown));
    c_.lcount->repaint();
    // Counts calls since the last reset: starting from 0 with an inactivity time of 7, the eighth
    // call reaches 8 and takes the reference.
    countdown += 1;
    c_.Shape3->setColour(kLampGrey);
    double it = 7;
    read_number(c_.inactivity_time->text(), it);
    if (countdown <= int(it)) return;
    countdown = 0;
    c_.lcount->setText(QStringLiteral("0"));
    // Orange instead of lime tells the user the area drawing is not in its file.
    c_.Shape3->setColour(areaUnsaved_ ? kLampWarn : kLampLime);
    const QImage img = crop_area(c_.stream_image->picture(), area_);
    if (img.isNull()) return; // nothing to copy: no file either
    c_.saved_image->setPicture(img);
    writeReference(referencePath(), img);
}

void PresenceDetector::writeReference(const QString& path, const QImage& img) {
    // refPending_ counts the writes in flight for each path, so load_image does not replace the
    // picture in use with an older file.
    refPending_[path]++;
    auto poster = poster_;
    runner_.worker([path, img, poster, this] {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QByteArray bytes;
        QBuffer buffer(&bytes);
        QString why = QStringLiteral("the picture cannot be encoded");
        const bool ok = buffer.open(QIODevice::WriteOnly) && img.save(&buffer, "BMP") &&
                        try_replace_file(path, bytes, &why);
        poster->post([this, path, ok, why] {
            // refFailed_ keeps each path whose last write failed, so load_image keeps the picture
            // in memory until a later write to that path succeeds.
            if (--refPending_[path] <= 0) refPending_.erase(path);
            if (ok)
                refFailed_.erase(path);
            else
                refFailed_.insert(path);
            host_.setProblem(QStringLiteral("reference"),
                             ok ? QString()
                                : QStringLiteral("Reference picture %1 cannot be written: %2")
                                      .arg(QDir::toNativeSeparators(path), why));
        });
    });
}

void PresenceDetector::load_image() {
    auto loadFile = [this](const QString& path) {
        if (refPending_.count(path) || refFailed_.count(path)) return; // the picture in use is newer
        QImage img;
        if (!img.load(path, "BMP")) {
            lookwell_log(QStringLiteral("reference %1 cannot be read; the one in use stays").arg(path));
            return;
        }
        c_.saved_image->setPicture(as_rgb32(img));
    };
    const QString path = referencePath();
    if (c_.hourlysnapshot->isChecked()) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // A missing hourly file prompts a new reference only on the first call; later hours
        // without a file keep the picture in use.
        if (QFile::exists(path))
            loadFile(path);
        else if (!first_image)
            forceReference();
        first_image = true;
    } else {
        if (QFile::exists(path)) loadFile(path);
    }
    c_.saved_image->update();
}

void PresenceDetector::open_photoTimer() {
    load_image();
}

// ---- presence lamps and lines ----

void PresenceDetector::paintLamps() {
    c_.shIN->setColour(in_lit || inFlash_ ? kLampRed : kLampGrey);
    c_.shOUT->setColour(out_lit || outFlash_ ? kLampRed : kLampGrey);
}

void PresenceDetector::shINMouseDown() {
    in_lit = false; // the manual click resets that half of the presence state
    inFlash_ = true;
    paintLamps();
    c_.shIN->repaint();
    send_signal(true);
    in_flash.setEnabled(false);
    in_flash.setEnabled(true);
}

void PresenceDetector::shOUTMouseDown() {
    out_lit = false;
    outFlash_ = true;
    paintLamps();
    c_.shOUT->repaint();
    send_signal(false);
    out_flash.setEnabled(false);
    out_flash.setEnabled(true);
}

void PresenceDetector::send_signal(bool in) {
    const QString line = in ? c_.cmd_in->text() : c_.cmd_out->text();
    // sent_ records every line sent, the manual clicks among them.
    sent_.append(line);
    sender_->send(line);
}
