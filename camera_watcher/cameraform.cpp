/*
 * Builds the watcher window and drives it from start-up to close. The constructor lays out the
 * settings panel, the hidden command fields and the two picture views, then creates a
 * CameraReading and a PresenceDetector that work through callbacks into this window. A one-shot
 * timer loads the settings stored under the camera key and may press Start. Start and "Stop &&
 * select" move the window between reading and area selection. Problems are kept by kind, joined
 * into the notice line, and used to recolour the Shape4 and Shape3 lamps.
 */
#include "cameraform.h"

#include "desk_line.h"
#include "errors.h"
#include "field_text.h"
#include "justone.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"
#include "vektools.h"

#include <QCloseEvent>
#include <QDir>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

namespace {

// A diskette: the picture of the save button.
QIcon save_icon() {
    // Draws a 16x16 picture on a transparent pixmap; p.end() finishes painting before the pixmap
    // is wrapped in the icon.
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

// A VekError gives its own message; any other exception gives its what() text, decoded as local
// 8-bit.
QString error_text(const std::exception& e) {
    if (const auto* v = dynamic_cast<const VekError*>(&e)) return v->message();
    return QString::fromLocal8Bit(e.what());
}

} // namespace

// A function-local static returned by reference, so callers such as tests can replace it; by
// default it shows a modal box over main_window() with the application title.
std::function<void(const QString&)>& Tcameraform::messageSink() {
    static std::function<void(const QString&)> sink = [](const QString& text) {
        QMessageBox::information(main_window(), application_title(), text);
    };
    return sink;
}

// Refuses any slash, CR, LF or NUL anywhere in the key; an empty key has no characters to refuse
// and passes, while "desk/2" fails on its slash.
bool Tcameraform::valid_camera_key(const QString& key) {
    for (QChar c : key)
        if (c == u'/' || c == u'\r' || c == u'\n' || c == QChar(0)) return false;
    return true;
}

// opt_ binds to the heap copy in optHolder_, which is declared before it, so the copy exists
// first; clock and runner fall back to Clock::instance() and pool_runner() when the options leave
// them null.
Tcameraform::Tcameraform(const QStringList& args, Options options)
    : args_(args), optHolder_(std::make_unique<Options>(std::move(options))), opt_(*optHolder_),
      clock_(opt_.clock ? *opt_.clock : Clock::instance()), runner_(opt_.runner ? *opt_.runner : pool_runner()),
      gotimer(clock_), poster_(std::make_shared<WindowPoster>()) {
    // The poster is shared with the detector, which receives it in buildDetector; it is aimed at
    // this window and runner here, before any part can use it.
    poster_->target = this;
    poster_->runner = &runner_;
    // cur must be set before FormCreate, which creates its camsettings folder, and before
    // buildDetector hands it on.
    cur = opt_.cur;
    // System menu and minimise box only: without the customise hint a window manager adds the rest.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);
    // The guard and the window's registry entry come before any child object of the window.
    FormCreate();

    // The order matters: the panel, commands and views create every control that buildDetector
    // collects; placeFirst needs the fixed size and the camKey from FormCreate; connectControls
    // comes last because its lambdas call into detector_.
    QWidget* panel = buildPanel();
    buildCommands();
    buildViews(panel);
    setFixedSize(419, 426);
    placeFirst();
    buildReading();
    buildDetector();
    connectControls();
    // Fires a second after construction; gotimerTimer disables the timer first, so the settings
    // are loaded only once.
    gotimer.setInterval(1000);
    gotimer.onTimer = [this](Timer&) { gotimerTimer(); };
    gotimer.setEnabled(true);
    detector_->open_photo.setEnabled(true);
    detector_->paintLamps();
}

// The poster is cleared first, so nothing posted from other threads reaches the window being
// destroyed; the detector's tick is cancelled before the camera reader is stopped and joined.
Tcameraform::~Tcameraform() {
    poster_->clear();
    detector_->cancelTick();
    camera_.reset();
    detector_.reset();
}

// ---- building the window ----

// Panel1: four rows of settings and lamps.
QWidget* Tcameraform::buildPanel() {
    // One grid column of four row layouts; the lamp row is kept so that buildStartButtons, called
    // last, adds its buttons after that row's stretch, at the right edge.
    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("Panel1"));
    panel->setFixedHeight(101);
    auto* g = new QGridLayout(panel);
    g->setContentsMargins(4, 4, 4, 4);
    g->setSpacing(3);
    auto row = [g](int r) {
        auto* h = new QHBoxLayout;
        h->setSpacing(4);
        g->addLayout(h, r, 0);
        return h;
    };
    buildAddressRow(panel, row(0));
    QHBoxLayout* lamps = row(1);
    buildLampRow(panel, lamps);
    buildMatchRow(panel, row(2));
    buildSnapshotRow(panel, row(3));
    buildStartButtons(panel, lamps);
    return panel;
}

void Tcameraform::buildAddressRow(QWidget* panel, QHBoxLayout* row) {
    EditIP = new QLineEdit(panel);
    EditIP->setPlaceholderText(QStringLiteral("Type camera IP"));
    open_image_url = new QCheckBox(QStringLiteral("Images"), panel);
    save_ = new QToolButton(panel);
    save_->setIcon(save_icon());
    save_->setIconSize(QSize(16, 16));
    save_->setToolTip(QStringLiteral("Save settings"));
    row->addWidget(EditIP, 1);
    row->addWidget(open_image_url);
    row->addWidget(save_);
}

void Tcameraform::buildLampRow(QWidget* panel, QHBoxLayout* row) {
    Enabled_ = new QCheckBox(QStringLiteral("Enabled"), panel);
    auto* Label13 = new QLabel(QStringLiteral("Interval"), panel);
    check_interval = new QLineEdit(panel);
    check_interval->setToolTip(QStringLiteral("Check differences interval (Seconds)"));
    check_interval->setMaximumWidth(40);
    Shape4 = new TLamp(panel);
    Shape4->setFixedSize(22, 18);
    // Label10, Label8, Label9 and Label5 are the same lamps seen as labels, so text set through
    // either name changes the one widget.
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
    row->addWidget(Enabled_);
    row->addSpacing(6);
    row->addWidget(Label13);
    row->addWidget(check_interval);
    row->addSpacing(6);
    row->addWidget(Shape4);
    row->addWidget(shIN);
    row->addWidget(shOUT);
    row->addStretch();
}

// Start and "Stop && select" at the end of the lamp row, one shown at a time.
void Tcameraform::buildStartButtons(QWidget* panel, QHBoxLayout* row) {
    start_button = new QPushButton(QStringLiteral("Start"), panel);
    area_button = new QPushButton(QStringLiteral("Stop && select"), panel);
    area_button->hide();
    // The two share one fixed width, so the row never moves.
    const int buttonW = std::max(start_button->sizeHint().width(), area_button->sizeHint().width());
    start_button->setFixedWidth(buttonW);
    area_button->setFixedWidth(buttonW);
    row->addWidget(start_button);
    row->addWidget(area_button);
}

void Tcameraform::buildMatchRow(QWidget* panel, QHBoxLayout* row) {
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
    row->addWidget(Label3);
    row->addWidget(Label1);
    row->addWidget(Label6);
    row->addWidget(basefloat);
    row->addWidget(Label4);
    row->addStretch();
    row->addWidget(Shape3);
    row->addWidget(lcount);
}

void Tcameraform::buildSnapshotRow(QWidget* panel, QHBoxLayout* row) {
    autosave = new QCheckBox(QStringLiteral("Snapshot on start"), panel);
    auto* Label7 = new QLabel(QStringLiteral("Inactivity snapshot"), panel);
    inactivity_time = new QLineEdit(panel);
    inactivity_time->setToolTip(QStringLiteral("Seconds"));
    inactivity_time->setMaximumWidth(40);
    hourlysnapshot = new QCheckBox(QStringLiteral("Hourly snapshots"), panel);
    row->addWidget(autosave);
    row->addWidget(hourlysnapshot);
    row->addStretch();
    row->addWidget(Label7);
    row->addWidget(inactivity_time);
}

// Panel2, hidden: the commands.
void Tcameraform::buildCommands() {
    // The panel stays hidden, yet cmd_in and cmd_out still receive the loaded commands, are
    // written on Save, and are handed to the detector.
    auto* Panel2 = new QWidget(this);
    Panel2->hide();
    cmd_in = new QLineEdit(Panel2);
    cmd_in->setToolTip(QStringLiteral("In"));
    cmd_out = new QLineEdit(Panel2);
    cmd_out->setToolTip(QStringLiteral("Out"));
}

// Below the panel: the reference view at the right edge, the live view beside it filling the rest,
// and the notice line under both.
void Tcameraform::buildViews(QWidget* panel) {
    // The live view's background takes the window's button colour.
    stream_image = new TImageView(this);
    QPalette pal = stream_image->palette();
    pal.setColor(QPalette::Window, palette().color(QPalette::Button));
    stream_image->setPalette(pal);
    saved_image = new TImageView(this);
    // 419 / 4 gives 104 px for the fixed window width; resizeEvent keeps the same quarter.
    saved_image->setFixedWidth(419 / 4);
    saved_image->setInset(4);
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
}

// The camera reading of the Starts, its pictures into the live view and its failures shown.
void Tcameraform::buildReading() {
    CameraReading::Settings rs;
    rs.timeouts = opt_.timeouts;
    rs.restartMs = opt_.restartMs;
    rs.pictureMs = opt_.pictureMs;
    camera_ = std::make_unique<CameraReading>(clock_, rs);
    // Reads the checkbox on every call, so a change to the Images box is seen by the running
    // reading.
    camera_->imagesMode = [this] { return open_image_url->isChecked(); };
    camera_->onPicture = [this](const QImage& img) { setLivePicture(img); };
    // Minimises only once per start-up: the flag set in gotimerTimer is cleared before minimising.
    // Nothing happens while aborting, when not reading, or when the address is blank.
    camera_->onEnded = [this] {
        if (fAborting || !readingState_ || !minimiseOnEnd_) return;
        minimiseOnEnd_ = false;
        if (!is_blank(EditIP->text())) minimise();
    };
    camera_->onFailed = [this](const QString& why, bool again) { readingFailed(why, again); };
}

// The detection over the controls built.
void Tcameraform::buildDetector() {
    controls_ = DetectorControls{.Shape4 = Shape4,
                                 .shIN = shIN,
                                 .shOUT = shOUT,
                                 .Shape3 = Shape3,
                                 .Label1 = Label1,
                                 .lcount = lcount,
                                 .EditIP = EditIP,
                                 .basefloat = basefloat,
                                 .inactivity_time = inactivity_time,
                                 .cmd_in = cmd_in,
                                 .cmd_out = cmd_out,
                                 .open_image_url = open_image_url,
                                 .autosave = autosave,
                                 .hourlysnapshot = hourlysnapshot,
                                 .stream_image = stream_image,
                                 .saved_image = saved_image};
    // The host callbacks let the detector read the reading state and report problems without
    // holding the window itself.
    DetectorHost host;
    host.reading = [this] { return readingState_; };
    host.streamDown = [this] { return camera_->down(); };
    host.healthy = [this] { return healthy(); };
    host.cameraProblem = [this](const QString& why, bool log) { cameraProblem(why, log); };
    host.setProblem = [this](const QString& kind, const QString& text) { setProblem(kind, text); };
    host.showLive = [this](const QImage& img) { setLivePicture(img); };
    // camKey was set by FormCreate during construction, so the detector gets the real key.
    PresenceDetector::Setup setup{cur, camKey, opt_.timeouts, opt_.serverTimeoutMs};
    detector_ = std::make_unique<PresenceDetector>(std::move(setup), controls_, std::move(host), clock_, runner_, poster_);
}

void Tcameraform::connectControls() {
    start_button->setFocusPolicy(Qt::NoFocus);
    connect(start_button, &QPushButton::clicked, this, [this] { start_buttonClick(); });
    connect(area_button, &QPushButton::clicked, this, [this] { area_buttonClick(); });
    connect(save_, &QToolButton::clicked, this, [this] { BitBtn1Click(); });
    Shape3->onPress = [this] { Shape3MouseDown(); };
    shIN->onPress = [this] { shINMouseDown(); };
    Shape4->onPress = [this] { shINMouseDown(); };
    shOUT->onPress = [this] { shOUTMouseDown(); };
    stream_image->onSelectionChange = [this] { detector_->stream_imageSelectionChange(); };
}

// Worked example with a 1920x1040 free area and a 419x426 window: spare = min(1501, 574) / 2 = 287
// and steps = 287 / 40 + 1 = 8, so for key "cam7" the offset is 40 * (7 % 8) = 280 px. A key with
// no trailing digits is centred. The number is capped at 1000 before being narrowed to int.
void Tcameraform::placeFirst() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect room = screen->availableGeometry();
    static const QRegularExpression trailing(QStringLiteral("(\\d+)$"));
    const QRegularExpressionMatch m = trailing.match(camKey);
    const int desk = m.hasMatch() ? int(std::min<qint64>(m.captured(1).toLongLong(), 1000)) : 0;
    // As many steps as keep the whole window (its frame about 40 px more) on the screen.
    const int spare = std::min(room.width() - width(), room.height() - height() - 40) / 2;
    // When the screen is smaller than the window, spare is negative, steps falls to 1, and every
    // desk is centred.
    const int steps = std::max(1, spare / kPlacementStep + 1);
    const int step = kPlacementStep * (desk % steps);
    move(room.left() + (room.width() - width()) / 2 + step, room.top() + (room.height() - height()) / 2 + step);
}

// ---- settings and problems ----

QString Tcameraform::cs(const QString& stem, const QString& def) {
    // The entry is the stem followed by the camera key, for example "url_" and "cam7" give
    // "url_cam7" in the [camera] section of settings.ini.
    return ini_read(camSettingsPath(), QStringLiteral("camera"), stem + camKey, def);
}

// Any exception from the read becomes a "settings" problem on the notice line, and the default is
// returned, so start-up goes on.
QString Tcameraform::csRead(const QString& stem, const QString& def) {
    try {
        return cs(stem, def);
    } catch (const std::exception& e) {
        setProblem(QStringLiteral("settings"),
                   QStringLiteral("Camera settings cannot be written: %1").arg(error_text(e)));
        return def;
    }
}

// An empty text removes the kind, and removing a kind that is absent changes nothing. Repeating
// the same text neither logs again nor repaints. The notice lists the texts in the map's key order
// and hides itself when the map is empty.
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
    // A blue lamp is left alone. Grey is recoloured only when there are problems and no detection
    // tick is running. Lime and the warning colour always follow healthy().
    if (c == kLampLime || c == kLampWarn || (c == kLampGrey && !problems_.empty() && !detector_->tickRunning()))
        Shape4->setColour(healthy());
    // Shape3 is recoloured only when it already shows lime or warning; other states of it are left
    // to the detector.
    if (Shape3->colour() == kLampLime || Shape3->colour() == kLampWarn)
        Shape3->setColour(detector_->areaUnsaved() ? kLampWarn : kLampLime);
}

// An empty reason clears the camera problem only if one was set, and it logs that the camera is
// read again. A reason names the redacted address, or says that no address is set.
void Tcameraform::cameraProblem(const QString& why, bool log) {
    const bool had = problems_.count(QStringLiteral("camera")) > 0;
    if (why.isEmpty()) {
        if (!had) return;
        setProblem(QStringLiteral("camera"), QString());
        stream_image->setStale(false);
        logSink()(QStringLiteral("camera read again"));
        return;
    }
    const QString addr = camera_address(camera_->url());
    setProblem(QStringLiteral("camera"),
               addr.isEmpty() ? QStringLiteral("Camera not read: no camera address")
                              : QStringLiteral("Camera %1 not read: %2").arg(redact_url(addr), why),
               log);
    // The live view is marked stale only when it still holds an older picture to show.
    stream_image->setStale(!stream_image->picture().isNull());
}

// The checks run in order and stop at the first bad field with its message. The interval may be
// fractional (1.5 gives 1500 ms in Start), while the inactivity value must be whole, so 7.5 is
// refused.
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

// ---- start-up ----

void Tcameraform::FormCreate() {
    // A missing first argument gives an empty key. A refused key throws here, ending construction
    // before any child control exists.
    camKey = args_.value(0);
    if (!valid_camera_key(camKey)) {
        logSink()(QStringLiteral("camera key refused: it may not hold \"/\", CR, LF or NUL"));
        throw VekError(QStringLiteral("camera key refused"));
    }
    // The folder must exist before settings.ini inside it is read or written.
    QDir().mkpath(cur + QStringLiteral("camsettings"));
    deskTitle = parse_desk_line(args_.value(1)).title;
    logDesk() = deskTitle.isEmpty() ? camKey : deskTitle;
    set_application_title(application_title() + QStringLiteral(" (") + deskTitle + QLatin1Char(')'));
    // Without the guard, as in in-process tests, the window is neither guarded nor registered as
    // the main window.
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
    // first_image and selection_changed start false with the detection.
}

void Tcameraform::gotimerTimer() {
    gotimer.setEnabled(false);
    // Each read stands on its own: a value that cannot be written back leaves its default in the field.
    EditIP->setText(csRead(QStringLiteral("url_"), QString()));
    double m = 99;
    // An unreadable stored match falls back to 99 and is shown with two decimals in the user's
    // locale.
    if (!read_number(csRead(QStringLiteral("match_"), QStringLiteral("99")), m)) m = 99;
    basefloat->setText(QLocale().toString(m, 'f', 2));
    autosave->setChecked(ini_bool(csRead(QStringLiteral("autosave_"), QStringLiteral("1")), true));
    hourlysnapshot->setChecked(ini_bool(csRead(QStringLiteral("hourlysnapshot"), QStringLiteral("0"))));
    Enabled_->setChecked(ini_bool(csRead(QStringLiteral("enabled_"), QStringLiteral("0"))));
    double it = 7;
    if (!read_number(csRead(QStringLiteral("inactivity_time"), QStringLiteral("7")), it)) it = 7;
    // The stored value is truncated, so 7.9 shows as 7.
    inactivity_time->setText(QString::number(int(it)));
    const QString ci = csRead(QStringLiteral("check_interval"), QStringLiteral("2"));
    double civ = 2;
    // A readable interval keeps its stored text, trimmed; anything else shows 2.
    check_interval->setText(read_number(ci, civ) ? ci.trimmed() : QStringLiteral("2"));
    // The second and third command-line arguments, when not blank, override the stored commands.
    cmd_in->setText(!is_blank(args_.value(1)) ? args_.value(1) : csRead(QStringLiteral("cmd_in"), QString()));
    cmd_out->setText(!is_blank(args_.value(2)) ? args_.value(2) : csRead(QStringLiteral("cmd_out"), QString()));
    detector_->load_image();
    // In stream mode with a running reader, minimising waits for onEnded. Otherwise the window is
    // minimised now, unless the address is blank.
    bool minimiseNow = true;
    if (!Enabled_->isChecked())
        setProblem(QStringLiteral("enabled"),
                   QStringLiteral("Not watching: \"Enabled\" is not ticked. Start watches now; tick \"Enabled\" and Save "
                                  "to watch from every start"));
    if (Enabled_->isChecked()) {
        start_buttonClick();
        // In stream mode the window is minimised once the reading ends.
        if (readingState_ && !open_image_url->isChecked() && camera_->readerRunning()) {
            minimiseOnEnd_ = true;
            minimiseNow = false;
        }
    }
    if (minimiseNow && !is_blank(EditIP->text())) minimise();
}

void Tcameraform::minimise() {
    setWindowState(windowState() | Qt::WindowMinimized);
}

// ---- Start, Stop and Save ----

void Tcameraform::start_buttonClick() {
    // Invalid fields stop Start before any state changes.
    if (!fieldsValid()) return;
    setProblem(QStringLiteral("enabled"), QString());
    double interval = 2;
    read_number(check_interval->text(), interval);
    area_button->show();
    start_button->hide();
    readingState_ = true;
    stream_image->setSelecting(false);
    // The interval in seconds becomes rounded milliseconds, for example 2.5 gives 2500.
    detector_->start(int(std::lround(interval * 1000)));
    fAborting = false;
    // Images mode is reloaded from the settings on every Start, before begin, so the reading sees
    // the stored choice.
    open_image_url->setChecked(ini_bool(csRead(QStringLiteral("open_image_url"), QStringLiteral("0"))));
    camera_->begin(EditIP->text()); // the address of this Start, also for reading again
    // Without readCamera the address is still recorded, and pictures arrive only through
    // setLivePicture.
    if (opt_.readCamera) camera_->read();
}

// Each picture is counted. While reading, a picture also clears any camera problem and the stale
// mark.
void Tcameraform::setLivePicture(const QImage& image) {
    ++framesShown_;
    stream_image->setPicture(image);
    if (readingState_) cameraProblem(QString(), false);
}

void Tcameraform::readingFailed(const QString& why, bool again) {
    // The stream ended by itself or brought no good picture: shown as stopped and read again after a while.
    Shape4->setColour(kLampBlue);
    // The wait is shown in whole seconds: 10000 ms gives "reading again in 10 s", and 1500 ms
    // would show 1 s.
    const int s = opt_.restartMs / 1000;
    cameraProblem(again ? QStringLiteral("%1; reading again in %2 s").arg(why).arg(s)
                        : QStringLiteral("%1 (the address must start with http://, https:// or ftp://)").arg(why),
                  false);
}

// fAborting is set before the reset, so any onEnded during the stop does not minimise. Hiding,
// updating and showing the live view repaints it before selection is switched on.
void Tcameraform::area_buttonClick() {
    fAborting = true;
    camera_->reset();
    detector_->stop();
    area_button->hide();
    start_button->show();
    readingState_ = false;
    minimiseOnEnd_ = false;
    stream_image->hide();
    stream_image->update();
    stream_image->show();
    stream_image->setSelecting(true);
}

// Values are written one by one, so a failure part way leaves the earlier ones written. The
// failure is shown on the notice line and in a message, and the rest are skipped.
void Tcameraform::BitBtn1Click() {
    if (!fieldsValid()) return;
    const QString file = camSettingsPath();
    auto w = [&](const QString& stem, const QString& value) {
        ini_write(file, QStringLiteral("camera"), stem + camKey, value);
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
    // A full save clears any earlier settings problem.
    setProblem(QStringLiteral("settings"), QString());
    messageSink()(QStringLiteral("Saved"));
}

// ---- window ----

void Tcameraform::closeEvent(QCloseEvent* e) {
    // Unlike Stop, stop() is used rather than reset(), so the reading keeps its down state.
    // Detector signals are disconnected before the close is accepted.
    fAborting = true;
    detector_->stop();
    camera_->stop();
    readingState_ = false;
    detector_->disconnect();
    e->accept();
}

void Tcameraform::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    // Keeps the reference view at a quarter of the window width, as set in buildViews.
    saved_image->setFixedWidth(width() / 4);
}
