/*
 * Runs the camera reading for the window thread: begin sets the address, read starts a
 * StreamReader, and stop or reset end it. Pictures from the reader thread go through the shared
 * Slot, and at most one queued takeFrame is pending at a time, so the window only sees the latest
 * picture. Each reader gets a new reading id; events that carry an older id are ignored. A silent
 * stream, a stream's end or a picture timeout goes through failed, which marks the reading down
 * and arms restart_timer.
 */
#include "camera_reading.h"

#include "field_text.h"

#include <mutex>

// Latest-wins hand-over of stream pictures to the window thread: one picture, no queue.
struct CameraReading::Slot {
    std::mutex m;
    QImage image;
    quint64 reading = 0;
    // Set while a takeFrame call is queued, so later pictures only replace image.
    bool posted = false;
};

CameraReading::CameraReading(Clock& clock, Settings settings)
    : restart_timer(clock), picture_watch(clock), clock_(clock), settings_(std::move(settings)),
      slot_(std::make_shared<Slot>()) {
    restart_timer.setInterval(settings_.restartMs);
    restart_timer.onTimer = [this](Timer& t) {
        // Both timers turn themselves off when they fire, so each one fires once per arming.
        t.setEnabled(false);
        if (active_) startReader();
    };
    picture_watch.setInterval(settings_.pictureMs);
    picture_watch.onTimer = [this](Timer& t) {
        t.setEnabled(false);
        // For example, pictureMs = 30000 gives "no good picture for 30 s".
        if (active_ && reader_) failed(QStringLiteral("no good picture for %1 s").arg(settings_.pictureMs / 1000));
    };
}

CameraReading::~CameraReading() {
    stopReader();
}

void CameraReading::begin(const QString& url) {
    active_ = true;
    down_ = false;
    url_ = url;
}

void CameraReading::read() {
    startReader();
}

void CameraReading::stop() {
    active_ = false;
    restart_timer.setEnabled(false);
    stopReader();
}

void CameraReading::reset() {
    stop();
    down_ = false;
}

void CameraReading::startReader() {
    // The previous reader is stopped first, so at most one reader exists at a time.
    stopReader();
    const quint64 id = ++readingId_;
    reader_ = std::make_unique<StreamReader>(url_, settings_.timeouts);
    // The lambda holds the slot through a shared pointer, so the slot stays alive on the reader
    // thread as long as the lambda does.
    auto slot = slot_;
    // The reader thread hands over through the event loop; the reader is joined before this goes.
    reader_->onFrame = [slot, id, this](const QImage& img) {
        std::lock_guard lock(slot->m);
        slot->image = img;
        slot->reading = id;
        if (!slot->posted) {
            slot->posted = true;
            QMetaObject::invokeMethod(this, [this] { takeFrame(); }, Qt::QueuedConnection);
        }
    };
    reader_->onTrouble = [id, this](const QString& kind, const QString& text) {
        QMetaObject::invokeMethod(this, [this, id, kind, text] { trouble(id, kind, text); }, Qt::QueuedConnection);
    };
    reader_->onEnded = [id, this](bool aborted, const QString& why) {
        QMetaObject::invokeMethod(this, [this, id, aborted, why] { ended(id, aborted, why); }, Qt::QueuedConnection);
    };
    reader_->start();
    if (!imagesMode()) {
        picture_watch.setEnabled(false);
        picture_watch.setEnabled(true);
    }
}

void CameraReading::stopReader() {
    picture_watch.setEnabled(false);
    if (!reader_) return;
    reader_->abort();
    reader_->join();
    reader_.reset();
    // Clearing the slot's image while posted stays set lets the queued takeFrame find a null image
    // and reset posted.
    ++readingId_; // pictures of the ended reading still on their way are dropped
    std::lock_guard lock(slot_->m);
    slot_->image = QImage();
}

void CameraReading::takeFrame() {
    QImage img;
    quint64 id;
    {
        std::lock_guard lock(slot_->m);
        img = std::move(slot_->image);
        slot_->image = QImage();
        id = slot_->reading;
        slot_->posted = false;
    }
    // A null image, a picture from an earlier reading or a stopped reading delivers nothing.
    if (img.isNull() || id != readingId_ || !active_) return;
    down_ = false;
    // The watch is re-armed only when it was running, so images mode is left without it.
    if (picture_watch.enabled()) {
        picture_watch.setEnabled(false);
        picture_watch.setEnabled(true);
    }
    onPicture(img);
}

void CameraReading::trouble(quint64 id, const QString& kind, const QString& text) {
    if (id != readingId_) return;
    const std::int64_t now = clock_.nowMs();
    const auto it = lastTrouble_.find(kind);
    // Each kind of message is logged at most once per 10 s by this object's clock.
    if (it != lastTrouble_.end() && now - it->second < 10000) return;
    lastTrouble_[kind] = now;
    lookwell_log(text);
}

void CameraReading::ended(quint64 id, bool aborted, const QString& why) {
    // An abort comes from Stop or a restart and is not a failure.
    if (id != readingId_ || aborted || !active_) return;
    if (onEnded) onEnded();
    // In images mode the end of a transfer is normal and only onEnded is called.
    if (imagesMode()) return;
    failed(why.isEmpty() ? QStringLiteral("end of stream") : why);
}

void CameraReading::failed(const QString& why) {
    // Shown as stopped and read again after a while.
    stopReader();
    down_ = true;
    // For example, restartMs = 15000 is reported as "reading again in 15 s".
    const int again_s = settings_.restartMs / 1000;
    lookwell_log(QStringLiteral("camera reading ended (%1); reading again in %2 s").arg(why).arg(again_s));
    restart_timer.setEnabled(false);
    // An address that names no scheme read here is not tried again until the next Start.
    const bool again = camera_scheme_supported(url_);
    if (again) restart_timer.setEnabled(true);
    if (onFailed) onFailed(why, again);
}
