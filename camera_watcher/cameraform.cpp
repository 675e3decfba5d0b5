#include "cameraform.h"

#include "analysis.h"
#include "errors.h"
#include "jpeg_decode.h"
#include "justone.h"
#include "line_sender.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"
#include "safefile.h"
#include "vektools.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QBuffer>
#include <QThreadPool>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

class PoolRunner : public TaskRunner {
public:
    void worker(std::function<void()> step) override { QThreadPool::globalInstance()->start(std::move(step)); }
    void window(QObject* context, std::function<void()> step) override {
        QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
    }
};

class InlineRunner : public TaskRunner {
public:
    void worker(std::function<void()> step) override { step(); }
    void window(QObject*, std::function<void()> step) override { step(); }
    bool isInline() const override { return true; }
};

// A number of a settings field: "." and "," both taken as the decimal separator.
bool read_number(const QString& text, double& out) {
    QString t = text.trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    const double v = t.toDouble(&ok);
    if (!ok || !std::isfinite(v)) return false;
    out = v;
    return true;
}

QString number_text(double v) {
    // Shortest text of at most 15 significant digits, with the user's decimal separator.
    QString s = QString::number(v, 'g', 15);
    const QChar sep = QLocale().decimalPoint().at(0);
    if (sep != QLatin1Char('.')) s.replace(QLatin1Char('.'), sep);
    return s;
}

QString bool_text(bool on) {
    return on ? QStringLiteral("-1") : QStringLiteral("0");
}

// A diskette: the picture of the save button.
QIcon save_icon() {
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(QColor(20, 30, 70));
    p.setBrush(QColor(40, 70, 160));
    p.drawPolygon(QPolygon({QPoint(1, 1), QPoint(12, 1), QPoint(14, 3), QPoint(14, 14), QPoint(1, 14)}));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(200, 205, 215)); // metal shutter with its slot
    p.drawRect(4, 1, 7, 5);
    p.setBrush(QColor(40, 70, 160));
    p.drawRect(8, 2, 2, 3);
    p.setBrush(Qt::white); // label
    p.drawRect(3, 8, 10, 6);
    p.setPen(QColor(150, 150, 150));
    p.drawLine(4, 10, 11, 10);
    p.drawLine(4, 12, 11, 12);
    p.end();
    return QIcon(pm);
}

QString error_text(const std::exception& e) {
    if (const auto* v = dynamic_cast<const VekError*>(&e)) return v->message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

TaskRunner& pool_runner() {
    static PoolRunner r;
    return r;
}

TaskRunner& inline_runner() {
    static InlineRunner r;
    return r;
}

TLamp::TLamp(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
    setAutoFillBackground(true);
    setColour(kLampGrey);
}

void TLamp::setColour(QRgb rgb) {
    if (rgb == colour_) return;
    colour_ = rgb;
    setStyleSheet(QStringLiteral("background-color: #%1; border: 1px solid #404040;")
                      .arg(rgb & 0xFFFFFF, 6, 16, QLatin1Char('0')));
}

void TLamp::mousePressEvent(QMouseEvent*) {
    if (onPress) onPress();
}

// One analysis tick: the cancel flag that Stop and closing set, and the images-mode transfer.
struct Tcameraform::Tick {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<CameraTransfer> transfer;
    QImage fetched;
    bool fetchedOk = false;
    QString error;
};

// Latest-wins hand-over of stream pictures to the window thread: one picture, no queue.
struct Tcameraform::Slot {
    std::mutex m;
    QImage image;
    quint64 reading = 0;
    bool posted = false;
};

// Posts window steps from worker threads while the window exists.
struct Tcameraform::Poster {
    std::recursive_mutex m; // inline steps post from inside a post
    QObject* target = nullptr;
    TaskRunner* runner = nullptr;
    void post(std::function<void()> step) {
        std::lock_guard lock(m);
        if (target) runner->window(target, std::move(step));
    }
};

std::function<void(const QString&)>& Tcameraform::messageSink() {
    static std::function<void(const QString&)> sink = [](const QString& text) {
        QMessageBox::information(main_window(), application_title(), text);
    };
    return sink;
}

std::function<void(const QString&)>& Tcameraform::logSink() {
    static std::function<void(const QString&)> sink = [](const QString& text) {
        const QString desk = logDesk();
        const QString prefix = desk.isEmpty() ? QStringLiteral("lookwell") : QStringLiteral("lookwell (%1)").arg(desk);
        std::fprintf(stderr, "%s: %s\n", prefix.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    };
    return sink;
}

QString& Tcameraform::logDesk() {
    static QString desk;
    return desk;
}

bool Tcameraform::valid_camera_key(const QString& key) {
    for (QChar c : key)
        if (c == u'/' || c == u'\r' || c == u'\n' || c == QChar(0)) return false;
    return true;
}

Tcameraform::Tcameraform(const QStringList& args, Options options)
    : args_(args), optHolder_(std::make_unique<Options>(std::move(options))), opt_(*optHolder_), clock_(opt_.clock ? *opt_.clock : Clock::instance()),
      runner_(opt_.runner ? *opt_.runner : pool_runner()), gotimer(clock_), streamTimer(clock_), open_photo(clock_),
      restart_timer(clock_), picture_watch(clock_), in_flash(clock_), out_flash(clock_), slot_(std::make_shared<Slot>()),
      poster_(std::make_shared<Poster>()) {
    poster_->target = this;
    poster_->runner = &runner_;
    cur = opt_.cur;
    // System menu and minimise box only: without the customise hint a window manager adds the rest.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);
    // The guard and the window's registry entry come before any child object of the window.
    FormCreate();

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFixedHeight(101);
    auto* g = new QGridLayout(panel);
    g->setContentsMargins(4, 4, 4, 4);
    g->setSpacing(3);
    EditIP = new QLineEdit(panel);
    EditIP->setPlaceholderText(QStringLiteral("Type camera IP"));
    open_image_url = new QCheckBox(QStringLiteral("Images"), panel);
    save_ = new QToolButton(panel);
    save_->setIcon(save_icon());
    save_->setIconSize(QSize(16, 16));
    save_->setToolTip(QStringLiteral("Save settings"));
    Enabled_ = new QCheckBox(QStringLiteral("Enabled"), panel);
    auto* Label13 = new QLabel(QStringLiteral("Interval"), panel);
    check_interval = new QLineEdit(panel);
    check_interval->setToolTip(QStringLiteral("Check differences interval (Seconds)"));
    check_interval->setMaximumWidth(40);
    Shape4 = new TLamp(panel);
    Shape4->setFixedSize(22, 18);
    Label10 = Shape4;
    Label10->setText(QStringLiteral("0"));
    shIN = new TLamp(panel);
    shIN->setFixedSize(30, 18);
    shIN->setText(QStringLiteral("IN"));
    Label8 = shIN;
    shOUT = new TLamp(panel);
    shOUT->setFixedSize(30, 18);
    shOUT->setText(QStringLiteral("OUT"));
    Label9 = shOUT;
    auto* Label3 = new QLabel(QStringLiteral("Match:"), panel);
    Label1 = new QLabel(QStringLiteral("0/0"), panel);
    Label1->setMinimumWidth(74);
    auto* Label6 = new QLabel(QStringLiteral("<"), panel);
    basefloat = new QLineEdit(panel);
    basefloat->setMaximumWidth(50);
    auto* Label4 = new QLabel(QStringLiteral("%"), panel);
    Shape3 = new TLamp(panel);
    Shape3->setFixedSize(60, 18);
    Shape3->setText(QStringLiteral("Snapshot"));
    Label5 = Shape3;
    lcount = new QLabel(QStringLiteral("0"), panel);
    lcount->setMinimumWidth(18);
    autosave = new QCheckBox(QStringLiteral("Snapshot on start"), panel);
    auto* Label7 = new QLabel(QStringLiteral("Inactivity snapshot"), panel);
    inactivity_time = new QLineEdit(panel);
    inactivity_time->setToolTip(QStringLiteral("Seconds"));
    inactivity_time->setMaximumWidth(40);
    hourlysnapshot = new QCheckBox(QStringLiteral("Hourly snapshots"), panel);
    start_button = new QPushButton(QStringLiteral("Start"), panel);
    area_button = new QPushButton(QStringLiteral("Stop && select"), panel);
    area_button->hide();

    // Four rows; the two buttons of the Start place share one fixed width, so the row never moves.
    const int buttonW = std::max(start_button->sizeHint().width(), area_button->sizeHint().width());
    start_button->setFixedWidth(buttonW);
    area_button->setFixedWidth(buttonW);
    auto row = [g](int r) {
        auto* h = new QHBoxLayout;
        h->setSpacing(4);
        g->addLayout(h, r, 0);
        return h;
    };
    QHBoxLayout* r0 = row(0);
    r0->addWidget(EditIP, 1);
    r0->addWidget(open_image_url);
    r0->addWidget(save_);
    QHBoxLayout* r1 = row(1);
    r1->addWidget(Enabled_);
    r1->addSpacing(6);
    r1->addWidget(Label13);
    r1->addWidget(check_interval);
    r1->addSpacing(6);
    r1->addWidget(Shape4);
    r1->addWidget(shIN);
    r1->addWidget(shOUT);
    r1->addStretch();
    r1->addWidget(start_button);
    r1->addWidget(area_button);
    QHBoxLayout* r2 = row(2);
    r2->addWidget(Label3);
    r2->addWidget(Label1);
    r2->addWidget(Label6);
    r2->addWidget(basefloat);
    r2->addWidget(Label4);
    r2->addStretch();
    r2->addWidget(Shape3);
    r2->addWidget(lcount);
    QHBoxLayout* r3 = row(3);
    r3->addWidget(autosave);
    r3->addWidget(hourlysnapshot);
    r3->addStretch();
    r3->addWidget(Label7);
    r3->addWidget(inactivity_time);

    auto* Panel2 = new QWidget(this);
    Panel2->hide();
    cmd_in = new QLineEdit(Panel2);
    cmd_in->setToolTip(QStringLiteral("In"));
    cmd_out = new QLineEdit(Panel2);
    cmd_out->setToolTip(QStringLiteral("Out"));

    // Below the panel: the reference view at the right edge, the live view beside it filling the rest.
    stream_image = new TImageView(this);
    QPalette pal = stream_image->palette();
    pal.setColor(QPalette::Window, palette().color(QPalette::Button));
    stream_image->setPalette(pal);
    saved_image = new TImageView(this);
    saved_image->setFixedWidth(419 / 4);
    notice = new QLabel(this);
    notice->setObjectName(QStringLiteral("notice"));
    notice->setWordWrap(true);
    notice->setStyleSheet(QStringLiteral("background-color: #FFE8B0; color: #602000; padding: 2px;"));
    notice->hide();
    auto* views = new QHBoxLayout;
    views->setContentsMargins(0, 0, 0, 0);
    views->setSpacing(0);
    views->addWidget(stream_image, 1);
    views->addWidget(saved_image);
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    v->addWidget(panel);
    v->addLayout(views, 1);
    v->addWidget(notice);
    setFixedSize(419, 426);

    start_button->setFocusPolicy(Qt::NoFocus);
    connect(start_button, &QPushButton::clicked, this, [this] { start_buttonClick(); });
    connect(area_button, &QPushButton::clicked, this, [this] { area_buttonClick(); });
    connect(save_, &QToolButton::clicked, this, [this] { BitBtn1Click(); });
    Shape3->onPress = [this] { Shape3MouseDown(); };
    shIN->onPress = [this] { shINMouseDown(); };
    Shape4->onPress = [this] { shINMouseDown(); };
    shOUT->onPress = [this] { shOUTMouseDown(); };
    stream_image->onSelectionChange = [this] { stream_imageSelectionChange(); };

    gotimer.setInterval(1000);
    gotimer.onTimer = [this](Timer&) { gotimerTimer(); };
    streamTimer.onTimer = [this](Timer&) { streamTimerTimer(); };
    open_photo.setInterval(60000);
    open_photo.onTimer = [this](Timer&) { open_photoTimer(); };
    restart_timer.setInterval(opt_.restartMs);
    restart_timer.onTimer = [this](Timer& t) {
        t.setEnabled(false);
        if (readingState_ && !fAborting) startReader();
    };
    picture_watch.setInterval(opt_.pictureMs);
    picture_watch.onTimer = [this](Timer& t) {
        t.setEnabled(false);
        if (readingState_ && !fAborting && reader_)
            readingFailed(QStringLiteral("no good picture for %1 s").arg(opt_.pictureMs / 1000));
    };
    in_flash.setInterval(500);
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
    const QString cmIn = args_.value(1);
    sender_ = std::make_unique<CameraLineSender>(
        [folder = cur](QString& host, QString& port) {
            const QString ini = folder + QStringLiteral("settings.ini");
            // Each read on its own: a default that cannot be written back is still used.
            auto read = [&ini](const char* key, const QString& def) {
                try {
                    return ini_value(ini, QStringLiteral("General"), QString::fromLatin1(key), def, 1);
                } catch (const std::exception&) {
                    return def;
                }
            };
            port = read("serverport", QStringLiteral("888"));
            host = read("serverip", QStringLiteral("0.0.0.0"));
        },
        opt_.serverTimeoutMs);
    gotimer.setEnabled(true);
    open_photo.setEnabled(true);
    paintLamps();
}

Tcameraform::~Tcameraform() {
    {
        std::lock_guard lock(poster_->m);
        poster_->target = nullptr;
    }
    cancelTick();
    stopReader();
    sender_.reset();
}

QString Tcameraform::cs(const QString& stem, const QString& def) {
    return ini_value(camSettingsPath(), QStringLiteral("camera"), stem + camKey, def, 1);
}

QString Tcameraform::csRead(const QString& stem, const QString& def) {
    try {
        return cs(stem, def);
    } catch (const std::exception& e) {
        setProblem(QStringLiteral("settings"),
                   QStringLiteral("Camera settings cannot be written: %1").arg(error_text(e)));
        return def;
    }
}

void Tcameraform::setProblem(const QString& kind, const QString& text, bool log) {
    const auto it = problems_.find(kind);
    if (text.isEmpty()) {
        if (it == problems_.end()) return;
        problems_.erase(it);
    } else {
        if (it != problems_.end() && it->second == text) return;
        problems_[kind] = text;
        if (log) logSink()(text);
    }
    QStringList lines;
    for (const auto& [k, t] : problems_) lines << t;
    notice->setText(lines.join(QLatin1Char('\n')));
    notice->setToolTip(notice->text());
    notice->setVisible(!lines.isEmpty());
    // The status lamp keeps blue and grey; lime and the warning colour follow the problems.
    const QRgb c = Shape4->colour();
    if (c == kLampLime || c == kLampWarn || (c == kLampGrey && !problems_.empty() && !aTask)) Shape4->setColour(healthy());
    if (Shape3->colour() == kLampLime || Shape3->colour() == kLampWarn)
        Shape3->setColour(areaUnsaved_ ? kLampWarn : kLampLime);
}

void Tcameraform::cameraProblem(const QString& why, bool log) {
    const bool had = problems_.count(QStringLiteral("camera")) > 0;
    if (why.isEmpty()) {
        if (!had) return;
        setProblem(QStringLiteral("camera"), QString());
        stream_image->setStale(false);
        logSink()(QStringLiteral("camera read again"));
        return;
    }
    const QString addr = camera_address(readingUrl_);
    setProblem(QStringLiteral("camera"),
               addr.isEmpty() ? QStringLiteral("Camera not read: no camera address")
                              : QStringLiteral("Camera %1 not read: %2").arg(redact_url(addr), why),
               log);
    stream_image->setStale(!stream_image->picture().isNull());
}

bool Tcameraform::fieldsValid() {
    double v = 0;
    if (!read_number(check_interval->text(), v) || v < 1 || v > 200) {
        messageSink()(QStringLiteral("Interval must be a number from 1 to 200"));
        return false;
    }
    if (!read_number(basefloat->text(), v) || v < 0 || v > 100) {
        messageSink()(QStringLiteral("Match threshold must be a number from 0 to 100"));
        return false;
    }
    if (!read_number(inactivity_time->text(), v) || v != std::floor(v) || v < 1 || v > 200) {
        messageSink()(QStringLiteral("Inactivity snapshot must be a whole number from 1 to 200"));
        return false;
    }
    return true;
}

void Tcameraform::FormCreate() {
    camKey = args_.value(0);
    if (!valid_camera_key(camKey)) {
        logSink()(QStringLiteral("camera key refused: it may not hold \"/\", CR, LF or NUL"));
        throw VekError(QStringLiteral("camera key refused"));
    }
    QDir().mkpath(cur + QStringLiteral("camsettings"));
    deskTitle = get_field(args_.value(1), 1, QLatin1Char('|'));
    logDesk() = deskTitle.isEmpty() ? camKey : deskTitle;
    set_application_title(application_title() + QStringLiteral(" (") + deskTitle + QLatin1Char(')'));
    if (opt_.guard) {
        JustOnce = std::make_unique<TXJustOne>();
        JustOnce->setZudavuToPrevious(true);
        JustOnce->setApplicationTitle(application_title());
        JustOnce->setEnabled(true); // a second instance ends here
    }
    // Only the instance that passed the guard carries the caption Tillmaster closes.
    setWindowTitle(QStringLiteral("Lookwell ") + QStringLiteral(" (") + deskTitle + QLatin1Char(')'));
    if (opt_.guard) {
        register_window(this);
        set_main_window(this);
    }
    first_image = false;
    selection_changed = false;
}

void Tcameraform::gotimerTimer() {
    gotimer.setEnabled(false);
    // Each read stands on its own: a value that cannot be written back leaves its default in the field.
    EditIP->setText(csRead(QStringLiteral("url_"), QString()));
    double m = 99;
    if (!read_number(csRead(QStringLiteral("match_"), QStringLiteral("99")), m)) m = 99;
    basefloat->setText(QLocale().toString(m, 'f', 2));
    autosave->setChecked(ini_bool(csRead(QStringLiteral("autosave_"), QStringLiteral("1")), true));
    hourlysnapshot->setChecked(ini_bool(csRead(QStringLiteral("hourlysnapshot"), QStringLiteral("0"))));
    Enabled_->setChecked(ini_bool(csRead(QStringLiteral("enabled_"), QStringLiteral("0"))));
    double it = 7;
    if (!read_number(csRead(QStringLiteral("inactivity_time"), QStringLiteral("7")), it)) it = 7;
    inactivity_time->setText(QString::number(int(it)));
    const QString ci = csRead(QStringLiteral("check_interval"), QStringLiteral("2"));
    double civ = 2;
    check_interval->setText(read_number(ci, civ) ? ci.trimmed() : QStringLiteral("2"));
    cmd_in->setText(!is_blank(args_.value(1)) ? args_.value(1) : csRead(QStringLiteral("cmd_in"), QString()));
    cmd_out->setText(!is_blank(args_.value(2)) ? args_.value(2) : csRead(QStringLiteral("cmd_out"), QString()));
    load_image();
    bool minimiseNow = true;
    if (!Enabled_->isChecked())
        setProblem(QStringLiteral("enabled"),
                   QStringLiteral("Not watching: \"Enabled\" is not ticked. Start watches now; tick \"Enabled\" and Save "
                                  "to watch from every start"));
    if (Enabled_->isChecked()) {
        start_buttonClick();
        // In stream mode the window is minimised once the reading ends.
        if (readingState_ && !open_image_url->isChecked() && reader_) {
            minimiseOnEnd_ = true;
            minimiseNow = false;
        }
    }
    if (minimiseNow && !is_blank(EditIP->text())) minimise();
}

void Tcameraform::minimise() {
    setWindowState(windowState() | Qt::WindowMinimized);
}

void Tcameraform::start_buttonClick() {
    if (!fieldsValid()) return;
    setProblem(QStringLiteral("enabled"), QString());
    double interval = 2;
    read_number(check_interval->text(), interval);
    area_button->show();
    start_button->hide();
    readingState_ = true;
    stream_image->setSelecting(false);
    streamTimer.setInterval(int(std::lround(interval * 1000)));
    streamTimer.setEnabled(true);
    load_selected_area_once = false;
    fAborting = false;
    streamDown_ = false;
    open_image_url->setChecked(ini_bool(csRead(QStringLiteral("open_image_url"), QStringLiteral("0"))));
    readingUrl_ = EditIP->text(); // the address of this Start, also for reading again
    if (opt_.readCamera) startReader();
}

void Tcameraform::startReader() {
    stopReader();
    const quint64 id = ++readingId_;
    const QString url = readingUrl_;
    reader_ = std::make_unique<StreamReader>(url, opt_.timeouts);
    auto slot = slot_;
    // The reader thread hands over through the event loop; the window joins it before it is gone.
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
        QMetaObject::invokeMethod(this, [this, id, kind, text] { readingTrouble(id, kind, text); }, Qt::QueuedConnection);
    };
    reader_->onEnded = [id, this](bool aborted, const QString& why) {
        QMetaObject::invokeMethod(this, [this, id, aborted, why] { readingEnded(id, aborted, why); },
                                  Qt::QueuedConnection);
    };
    reader_->start();
    if (!open_image_url->isChecked()) {
        picture_watch.setEnabled(false);
        picture_watch.setEnabled(true);
    }
}

void Tcameraform::stopReader() {
    picture_watch.setEnabled(false);
    if (!reader_) return;
    reader_->abort();
    reader_->join();
    reader_.reset();
    ++readingId_; // pictures of the ended reading still on their way are dropped
    std::lock_guard lock(slot_->m);
    slot_->image = QImage();
}

void Tcameraform::takeFrame() {
    QImage img;
    quint64 id;
    {
        std::lock_guard lock(slot_->m);
        img = std::move(slot_->image);
        slot_->image = QImage();
        id = slot_->reading;
        slot_->posted = false;
    }
    if (img.isNull() || id != readingId_ || fAborting) return;
    streamDown_ = false;
    if (picture_watch.enabled()) {
        picture_watch.setEnabled(false);
        picture_watch.setEnabled(true);
    }
    setLivePicture(img);
}

void Tcameraform::setLivePicture(const QImage& image) {
    ++framesShown_;
    stream_image->setPicture(image);
    if (readingState_) cameraProblem(QString(), false);
}

void Tcameraform::readingTrouble(quint64 id, const QString& kind, const QString& text) {
    if (id != readingId_) return;
    // One line per kind in 10 s.
    const std::int64_t now = clock_.nowMs();
    const auto it = lastTrouble_.find(kind);
    if (it != lastTrouble_.end() && now - it->second < 10000) return;
    lastTrouble_[kind] = now;
    logSink()(text);
}

void Tcameraform::readingEnded(quint64 id, bool aborted, const QString& why) {
    if (id != readingId_ || aborted || fAborting || !readingState_) return;
    if (minimiseOnEnd_) {
        minimiseOnEnd_ = false;
        if (!is_blank(EditIP->text())) minimise();
    }
    if (open_image_url->isChecked()) return; // images mode: the ticks fetch the pictures
    readingFailed(why.isEmpty() ? QStringLiteral("end of stream") : why);
}

void Tcameraform::readingFailed(const QString& why) {
    // The stream ended by itself or brought no good picture: shown as stopped and read again after a while.
    stopReader();
    streamDown_ = true;
    Shape4->setColour(kLampBlue);
    logSink()(QStringLiteral("camera reading ended (%1); reading again in %2 s").arg(why).arg(opt_.restartMs / 1000));
    restart_timer.setEnabled(false);
    // An address that names no scheme read here is not tried again until the next Start.
    const bool again = camera_scheme_supported(readingUrl_);
    if (again) restart_timer.setEnabled(true);
    cameraProblem(again ? QStringLiteral("%1; reading again in %2 s").arg(why).arg(opt_.restartMs / 1000)
                        : QStringLiteral("%1 (the address must start with http://, https:// or ftp://)").arg(why),
                  false);
}

void Tcameraform::area_buttonClick() {
    fAborting = true;
    stopReader();
    cancelTick();
    area_button->hide();
    start_button->show();
    readingState_ = false;
    streamDown_ = false;
    minimiseOnEnd_ = false;
    streamTimer.setEnabled(false);
    restart_timer.setEnabled(false);
    stream_image->hide();
    stream_image->update();
    stream_image->show();
    stream_image->setSelecting(true);
}

void Tcameraform::cancelTick() {
    if (!aTask) return;
    aTask->cancelled = true;
    if (aTask->transfer) aTask->transfer->abort();
    aTask.reset();
}

void Tcameraform::stream_imageSelectionChange() {
    selection_changed = true;
    const QImage& pic = stream_image->picture();
    area_ = area_from_polygons(stream_image->polygons(), pic.width(), pic.height());
}

void Tcameraform::setArea(const TArea& a) {
    area_ = a;
    stream_image->setPolygons(area_polygons(a));
}

void Tcameraform::BitBtn1Click() {
    if (!fieldsValid()) return;
    const QString file = camSettingsPath();
    auto w = [&](const QString& stem, const QString& value) {
        ini_value(file, QStringLiteral("camera"), stem + camKey, value, 0);
    };
    try {
        w(QStringLiteral("match_"), basefloat->text());
        w(QStringLiteral("url_"), EditIP->text());
        w(QStringLiteral("autosave_"), bool_text(autosave->isChecked()));
        w(QStringLiteral("hourlysnapshot"), bool_text(hourlysnapshot->isChecked()));
        w(QStringLiteral("enabled_"), bool_text(Enabled_->isChecked()));
        w(QStringLiteral("inactivity_time"), inactivity_time->text());
        w(QStringLiteral("check_interval"), check_interval->text());
        w(QStringLiteral("cmd_in"), cmd_in->text());
        w(QStringLiteral("cmd_out"), cmd_out->text());
        w(QStringLiteral("open_image_url"), bool_text(open_image_url->isChecked()));
    } catch (const std::exception& e) {
        setProblem(QStringLiteral("settings"), QStringLiteral("Camera settings cannot be written: %1").arg(error_text(e)));
        messageSink()(error_text(e));
        return;
    }
    setProblem(QStringLiteral("settings"), QString());
    messageSink()(QStringLiteral("Saved"));
}

// ---- analysis tick ----

void Tcameraform::streamTimerTimer() {
    streamTimer.setEnabled(false);
    auto t = std::make_shared<Tick>();
    aTask = t;
    if (incount >= 2) {
        incount = 0;
        tickEnd(t);
        return;
    }
    incount += 1;
    Shape4->setColour(kLampGrey);
    if (open_image_url->isChecked()) {
        t->transfer = std::make_shared<CameraTransfer>();
        const QString url = EditIP->text();
        const CameraTimeouts to = opt_.timeouts;
        auto poster = poster_;
        runner_.worker([t, url, to, poster, this] {
            if (!t->cancelled) t->fetchedOk = fetch_picture(*t->transfer, url, to, t->fetched, &t->error);
            poster->post([t, this] {
                if (t->cancelled) return;
                if (!t->fetchedOk) {
                    cameraProblem(t->error.isEmpty() ? QStringLiteral("no picture") : t->error, true);
                    Shape4->setColour(kLampBlue);
                    tickEnd(t);
                    return;
                }
                setLivePicture(t->fetched);
                t->fetched = QImage();
                tickAnalyse(t);
            });
        });
        return;
    }
    if (streamDown_) {
        // The stream is not being read: like a failed fetch, nothing is analysed.
        Shape4->setColour(kLampBlue);
        tickEnd(t);
        return;
    }
    tickAnalyse(t);
}

void Tcameraform::tickAnalyse(const std::shared_ptr<Tick>& t) {
    if (t->cancelled) return;
    const QImage live = stream_image->picture();
    if (live.isNull()) {
        // No picture yet: the tick completes without analysis; the area load waits for one.
        Shape4->setColour(healthy());
        incount = 0;
        tickEnd(t);
        return;
    }
    if (!load_selected_area_once) {
        load_selected_area_once = true;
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
                logSink()(QStringLiteral("area file %1 not used: %2").arg(areaPath(), why));
            }
        }
        if (reading() && autosave->isChecked()) forceReference();
    }
    if (area_.hasPixels()) prox_image = crop_area(live, area_);
    const QImage ref = saved_image->picture();
    const QImage crop = prox_image;
    auto poster = poster_;
    runner_.worker([t, ref, crop, poster, this] {
        if (t->cancelled) return;
        const bool empty = std::min(ref.width(), crop.width()) <= 0 || std::min(ref.height(), crop.height()) <= 0;
        const double p = match_percentage(ref, crop);
        poster->post([t, p, empty, this] { tickDecide(t, p, empty); });
    });
}

void Tcameraform::tickDecide(const std::shared_ptr<Tick>& t, double p, bool empty) {
    if (t->cancelled) return;
    lastP = p;
    Label1->setText(number_text(prev_diff) + QLatin1Char('/') + number_text(p));
    const bool stable = prev_diff - 0.2 < p && p < prev_diff + 0.2;
    if (stable) {
        save_image();
    } else {
        Shape3->setColour(kLampGrey);
        countdown = 0;
        lcount->setText(QStringLiteral("0"));
    }
    double threshold = 99;
    const bool haveT = read_number(basefloat->text(), threshold);
    // Without a common area nothing is reported.
    if (!empty && haveT) {
        if (in_lit && out_lit) {
            in_lit = out_lit = false;
        } else if (p < threshold && !in_lit) {
            in_lit = true;
            send_signal(true);
        } else if (p >= threshold && in_lit) {
            out_lit = true;
            if (stable) {
                double it = 7;
                read_number(inactivity_time->text(), it);
                countdown = int(it) - 2;
                save_image();
            }
            send_signal(false);
        }
        paintLamps();
    }
    prev_diff = p;
    Shape4->setColour(healthy());
    incount = 0;
    tickEnd(t);
}

void Tcameraform::tickEnd(const std::shared_ptr<Tick>& t) {
    if (t->cancelled) return;
    Label10->setText(QString::number(incount));
    if (aTask == t) aTask.reset();
    if (readingState_) streamTimer.setEnabled(true);
}

// ---- references ----

QString Tcameraform::referencePath() const {
    if (hourlysnapshot->isChecked())
        return cur + QStringLiteral("camsettings/%1/").arg(clock_.currentDateTime().time().hour(), 2, 10, QLatin1Char('0')) +
               camKey + QStringLiteral(".bmp");
    return cur + QStringLiteral("camsettings/") + camKey + QStringLiteral(".bmp");
}

void Tcameraform::forceReference() {
    double it = 7;
    read_number(inactivity_time->text(), it);
    countdown = int(it) + 1;
    save_image();
}

void Tcameraform::save_image() {
    lcount->setText(QString::number(countdown));
    lcount->repaint();
    countdown += 1;
    Shape3->setColour(kLampGrey);
    double it = 7;
    read_number(inactivity_time->text(), it);
    if (countdown <= int(it)) return;
    countdown = 0;
    lcount->setText(QStringLiteral("0"));
    Shape3->setColour(areaUnsaved_ ? kLampWarn : kLampLime);
    const QImage img = crop_area(stream_image->picture(), area_);
    if (img.isNull()) return; // nothing to copy: no file either
    saved_image->setPicture(img);
    writeReference(referencePath(), img);
}

void Tcameraform::writeReference(const QString& path, const QImage& img) {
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
            if (--refPending_[path] <= 0) refPending_.erase(path);
            if (ok)
                refFailed_.erase(path);
            else
                refFailed_.insert(path);
            setProblem(QStringLiteral("reference"),
                       ok ? QString()
                          : QStringLiteral("Reference picture %1 cannot be written: %2")
                                .arg(QDir::toNativeSeparators(path), why));
        });
    });
}

void Tcameraform::load_image() {
    auto loadFile = [this](const QString& path) {
        if (refPending_.count(path) || refFailed_.count(path)) return; // the picture in use is newer
        QImage img;
        if (!img.load(path, "BMP")) {
            logSink()(QStringLiteral("reference %1 cannot be read; the one in use stays").arg(path));
            return;
        }
        saved_image->setPicture(as_rgb32(img));
    };
    if (hourlysnapshot->isChecked()) {
        const QString path = referencePath();
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (QFile::exists(path))
            loadFile(path);
        else if (!first_image)
            forceReference();
        first_image = true;
    } else {
        const QString path = referencePath();
        if (QFile::exists(path)) loadFile(path);
    }
    saved_image->update();
}

void Tcameraform::open_photoTimer() {
    load_image();
}

void Tcameraform::Shape3MouseDown() {
    if (selection_changed)
        for (int h = 0; h < 24; ++h)
            QFile::remove(cur + QStringLiteral("camsettings/%1/").arg(h, 2, 10, QLatin1Char('0')) + camKey +
                          QStringLiteral(".bmp"));
    selection_changed = false;
    QString why;
    const bool ok = try_replace_file(areaPath(), write_area(area_), &why);
    // Unwritten, the drawing stays in memory: the next Start keeps it instead of the file's.
    areaUnsaved_ = !ok;
    setProblem(QStringLiteral("area"), ok ? QString()
                                          : QStringLiteral("Area file %1 cannot be written: %2; press Snapshot again")
                                                .arg(QDir::toNativeSeparators(areaPath()), why));
    forceReference();
}

// ---- presence lamps and lines ----

void Tcameraform::paintLamps() {
    shIN->setColour(in_lit || inFlash_ ? kLampRed : kLampGrey);
    shOUT->setColour(out_lit || outFlash_ ? kLampRed : kLampGrey);
}

void Tcameraform::shINMouseDown() {
    in_lit = false; // the manual click resets that half of the presence state
    inFlash_ = true;
    paintLamps();
    shIN->repaint();
    send_signal(true);
    in_flash.setEnabled(false);
    in_flash.setEnabled(true);
}

void Tcameraform::shOUTMouseDown() {
    out_lit = false;
    outFlash_ = true;
    paintLamps();
    shOUT->repaint();
    send_signal(false);
    out_flash.setEnabled(false);
    out_flash.setEnabled(true);
}

void Tcameraform::send_signal(bool in) {
    const QString line = in ? cmd_in->text() : cmd_out->text();
    sent_.append(line);
    sender_->send(line);
}

// ---- window ----

void Tcameraform::closeEvent(QCloseEvent* e) {
    fAborting = true;
    streamTimer.setEnabled(false);
    restart_timer.setEnabled(false);
    cancelTick();
    stopReader();
    readingState_ = false;
    sender_->disconnect();
    e->accept();
}

void Tcameraform::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    saved_image->setFixedWidth(width() / 4);
}
