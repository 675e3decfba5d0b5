/*
 * Builds Tillmaster's main window over a QueueEngine and a Tdbs that it holds by reference and
 * does not own. The constructor builds the Activity tab, then the Settings tab, then runs
 * FormCreate, which loads settings.ini into settings, shows the values in the fields, pushes them
 * into the engine and places the window. From then on the engine's callbacks (changed, onLog and
 * each LampRow's changed) redraw the widgets, and each field edit writes into settings and pushes
 * to the engine. Clicks go to hooks set from outside, each run through run_reporting. Save commits
 * the grid, applies or re-reads the positions and writes settings.ini in one batch. A close runs
 * FormClose once, only after any start still being built has ended.
 */
#include "tillmaster_window.h"

#include "apperror.h"
#include "color_button.h"
#include "dbs.h"
#include "errors.h"
#include "log_list.h"
#include "placement.h"
#include "positions_grid.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"
#include "queue_engine.h"
#include "safefile.h"
#include "settings_widgets.h"
#include "vekbuttongroup.h"
#include "vekshell.h"
#include "vektools.h"
#include "window_parts.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStringEncoder>
#include <QStyle>
#include <QTabWidget>
#include <QToolButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace window_parts;

TTillmaster_::TTillmaster_(QueueEngine& engine, Tdbs& dbs, QWidget* parent,
                           std::function<QList<QHostAddress>()> addresses)
    : QWidget(parent), engine_(engine), dbs_(dbs) {
    // An empty std::function keeps the settings' default, up_ipv4_addresses.
    if (addresses) settings.local_addresses = std::move(addresses);
    setObjectName(QStringLiteral("Tillmaster_"));
    setWindowTitle(QStringLiteral("Tillmaster"));
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(8);
    setFont(f);
    // 890 by 450 is also the smallest outer size FormResize allows.
    resize(890, 450);

    PageControl1 = new QTabWidget(this);
    auto* top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(PageControl1);
    // Activity is added first, so it is index 0, the only tab PageControl1Change lets through
    // while the service runs.
    build_activity();
    build_settings();
    PageControl1->setCurrentIndex(0);
    // Connected only after the tabs exist and index 0 is set, so building them does not run the
    // tab guard.
    connect(PageControl1, &QTabWidget::currentChanged, this, [this](int i) { PageControl1Change(i); });

    // Runs last because show_settings writes into every field widget built above.
    FormCreate();
}

// The engine outlives this window, and these callbacks capture this or its widgets; clearing them
// keeps the engine from calling into a destroyed window.
TTillmaster_::~TTillmaster_() {
    for (LampRow* row : {&engine_.led, &engine_.led_in, &engine_.led_out, &engine_.openclose, &engine_.cam_open})
        row->changed = nullptr;
    engine_.onLog = nullptr;
    engine_.changed = nullptr;
}

// No separator is added, so the path is dbs_.cur followed directly by settings.ini.
QString TTillmaster_::settingsFile() const { return dbs_.cur + QStringLiteral("settings.ini"); }

// ---------------------------------------------------------------- layout

void TTillmaster_::build_activity() {
    TabSheet1 = new QWidget;
    PageControl1->addTab(TabSheet1, QStringLiteral("Activity"));
    auto* v = new QVBoxLayout(TabSheet1);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    build_lamp_rows(v);
    build_log(v);
    build_run_buttons(v);
    // The wait panel is not in the layout; build_wait_panel places it by geometry.
    build_wait_panel();
    // Set last, so that refresh only ever runs once every widget it touches exists.
    engine_.changed = [this] { refresh(); };
}

void TTillmaster_::build_lamp_rows(QVBoxLayout* v) {
    led = lamp_row(TabSheet1, v, QStringLiteral("led"), QStringLiteral("On"));
    led_in = lamp_row(TabSheet1, v, QStringLiteral("led_in"), QStringLiteral("Busy"));
    led_out = lamp_row(TabSheet1, v, QStringLiteral("led_out"), QStringLiteral("Calling"));
    openclose = lamp_row(TabSheet1, v, QStringLiteral("openclose"), QStringLiteral("Busy/call"));
    cam_open = lamp_row(TabSheet1, v, QStringLiteral("cam_open"), QStringLiteral("Camera"));
    // Each bind_row also draws its group at once from the model.
    bind_row(engine_.led, led);
    bind_row(engine_.led_in, led_in);
    bind_row(engine_.led_out, led_out);
    bind_row(engine_.openclose, openclose);
    bind_row(engine_.cam_open, cam_open);
    connect(led, &TvekButtonGroup::clicked, this, [this](int i) { run_reporting([&] { engine_.ledButtonClicked(i); }); });
    connect(openclose, &TvekButtonGroup::clicked, this, [this](int i) {
        run_reporting([&] {
            // The clicked index goes into the model before opencloseClick runs, because that call
            // takes no index.
            engine_.openclose.selected = i;
            engine_.opencloseClick();
        });
    });
    connect(cam_open, &TvekButtonGroup::clicked, this, [this](int i) {
        // With the hook unset, a click does nothing.
        if (cam_openClick) run_reporting([&] { cam_openClick(i); });
    });

}

void TTillmaster_::build_log(QVBoxLayout* v) {
    logs = new LogList(engine_.logs, TabSheet1);
    logs->setObjectName(QStringLiteral("logs"));
    v->addWidget(logs, 1);
    connect(logs, &LogList::doubleClicked, this, [this] { logsDblClick(); });
    // The line argument is not used. Every log call trims the oldest lines down to max_log_lines
    // (with 100001 lines, one is dropped) and then tells the list to redraw.
    engine_.onLog = [this](const QString&) {
        while (engine_.logs.size() > max_log_lines) engine_.logs.removeFirst();
        logs->linesChanged();
    };

}

void TTillmaster_::build_run_buttons(QVBoxLayout* v) {
    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(4, 2, 4, 4);
    bottom->addStretch(1);
    auto* right = new QVBoxLayout;
    right->setSpacing(2);
    Image1 = new QLabel(TabSheet1);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setPixmap(logo_picture());
    Image1->setCursor(Qt::PointingHandCursor);
    // A QLabel has no clicked signal, so eventFilter turns its mouse release into Image1Click.
    Image1->installEventFilter(this);
    right->addWidget(Image1, 0, Qt::AlignRight);
    // These strips start visible; refresh shows or hides them from the engine's flags.
    pause_led = strip(TabSheet1, Qt::red);
    queuesystem = strip(TabSheet1, QColor(0, 255, 0));
    Panel3 = strip(TabSheet1, Qt::yellow);
    right->addWidget(pause_led);
    right->addWidget(queuesystem);
    right->addWidget(Panel3);
    auto* buttons = new QHBoxLayout;
    auto_button = new QPushButton(QStringLiteral("Auto"), TabSheet1);
    manual_button = new QPushButton(QStringLiteral("Manual"), TabSheet1);
    stop_button = new QPushButton(QStringLiteral("Started"), TabSheet1);
    start_button = new QPushButton(QStringLiteral("Stopped"), TabSheet1);
    for (QPushButton* b : {auto_button, manual_button, stop_button, start_button}) {
        b->setFixedSize(90, 26);
        buttons->addWidget(b);
    }
    right->addLayout(buttons);
    bottom->addLayout(right);
    v->addLayout(bottom);
    // Both run-state buttons share one handler, and both mode buttons share another. The hook
    // decides what a click does; the engine's flags decide which button of each pair is visible.
    auto state = [this] {
        if (stop_buttonClick) run_reporting([&] { stop_buttonClick(); });
    };
    auto mode = [this] {
        if (auto_buttonClick) run_reporting([&] { auto_buttonClick(); });
    };
    connect(stop_button, &QPushButton::clicked, this, state);
    connect(start_button, &QPushButton::clicked, this, state);
    connect(auto_button, &QPushButton::clicked, this, mode);
    connect(manual_button, &QPushButton::clicked, this, mode);

}

void TTillmaster_::build_wait_panel() {
    // Parented to the window rather than a tab, and centred across the 890-wide window: 295 + 300
    // / 2 = 445.
    pw_panel = new QLabel(QStringLiteral("Please wait"), this);
    pw_panel->setAlignment(Qt::AlignCenter);
    pw_panel->setFrameShape(QFrame::Box);
    pw_panel->setAutoFillBackground(true);
    pw_panel->setGeometry(295, 180, 300, 60);
    pw_panel->hide();
    // refresh shows and hides the panel and its bar through busy_panel.
    pb = new QProgressBar(pw_panel);
    pb->setGeometry(10, 40, 280, 12);
    pb->hide();
}

void TTillmaster_::build_settings() {
    TabSheet2 = new QWidget;
    PageControl1->addTab(TabSheet2, QStringLiteral("Settings"));
    auto* v = new QVBoxLayout(TabSheet2);
    v->setContentsMargins(2, 2, 2, 2);
    v->setSpacing(2);
    build_save_button(v);
    auto* groups = new QHBoxLayout;
    groups->setSpacing(2);
    groups->addWidget(build_server_group(), 1);
    groups->addWidget(build_timers_group(), 1);
    groups->addWidget(build_web_group(), 1);
    // The stretches are 1 + 1 + 1 + 2, so the display group gets two fifths of the row.
    groups->addWidget(build_display_group(), 2);
    v->addLayout(groups);
    build_positions(v);
    // Must follow build_positions, because it connects check_cam_clear to grid_editors, which
    // build_positions creates.
    wire_fields();
}

void TTillmaster_::build_save_button(QVBoxLayout* v) {
    auto* head = new QHBoxLayout;
    head->addStretch(1);
    save = new QToolButton(TabSheet2);
    save->setObjectName(QStringLiteral("save"));
    save->setIcon(style()->standardIcon(QStyle::SP_DialogSaveButton));
    save->setToolTip(QStringLiteral("Αποθήκευση"));
    // With no focus, a numeric field being edited keeps the focus when Save is clicked, so
    // save_Click can still find it and apply its rule.
    save->setFocusPolicy(Qt::NoFocus);
    head->addWidget(save);
    v->addLayout(head);
    connect(save, &QToolButton::clicked, this, [this] { save_Click(); });
}

QWidget* TTillmaster_::build_server_group() {
    QGridLayout* g = nullptr;
    QWidget* box = group(TabSheet2, QStringLiteral("  Server"), g);
    serverip = new QLineEdit(TabSheet2);
    serverport = new QLineEdit(TabSheet2);
    // An address and a port in full, as the longest IPv4 address and port.
    serverip->setMinimumWidth(serverip->fontMetrics().horizontalAdvance(QStringLiteral("888.888.888.888")) + 8);
    // Five digits fit the largest port, 65535.
    serverport->setFixedWidth(serverport->fontMetrics().horizontalAdvance(QStringLiteral("88888")) + 10);
    check_cam = new QPushButton(TabSheet2);
    check_cam_clear = new QToolButton(TabSheet2);
    check_cam_clear->setText(QStringLiteral("X"));
    check_cam_clear->setFocusPolicy(Qt::NoFocus);
    auto_start = new QCheckBox(QStringLiteral("Auto start"), TabSheet2);
    forcequeuecheck = new QCheckBox(QStringLiteral("Force queue check"), TabSheet2);
    logs_state = new QCheckBox(QStringLiteral("Logs"), TabSheet2);
    forcebuttons = new QCheckBox(QStringLiteral("Force buttons"), TabSheet2);
    // The address row has columns of its own, so that "Check camera" does not widen it.
    auto* address = new QHBoxLayout;
    address->setSpacing(2);
    address->addWidget(text_label(TabSheet2, QStringLiteral("Server IP")));
    address->addWidget(serverip, 1);
    address->addWidget(text_label(TabSheet2, QStringLiteral("Port")));
    address->addWidget(serverport);
    g->addLayout(address, 0, 0, 1, 4);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Check camera")), 1, 0);
    g->addWidget(check_cam, 1, 1, 1, 2);
    g->addWidget(check_cam_clear, 1, 3);
    g->addWidget(auto_start, 2, 0, 1, 4);
    g->addWidget(forcequeuecheck, 3, 0, 1, 4);
    g->addWidget(logs_state, 4, 0, 1, 4);
    g->addWidget(forcebuttons, 5, 0, 1, 4);
    return box;
}

QWidget* TTillmaster_::build_timers_group() {
    QGridLayout* g = nullptr;
    QWidget* box = group(TabSheet2, QStringLiteral("  Timers"), g);
    numofcustomers = numeric_edit(TabSheet2, "numofcustomers");
    lightdelay = numeric_edit(TabSheet2, "lightdelay");
    entrancedelay = numeric_edit(TabSheet2, "entrancedelay");
    minimumvisit = numeric_edit(TabSheet2, "minimumvisit");
    int r = 0;
    // Each tuple becomes one grid row, r running from 0 to 3: a label, its edit and its unit.
    for (auto [text, edit, unit] :
         {std::tuple{"Max. clients invited", numofcustomers, "persons"},
          std::tuple{"Manual light delay", lightdelay, "seconds"},
          std::tuple{"Entrance delay", entrancedelay, "seconds"},
          std::tuple{"Minimum cashier stay", minimumvisit, "seconds"}}) {
        g->addWidget(text_label(TabSheet2, QLatin1String(text)), r, 0);
        g->addWidget(edit, r, 1);
        g->addWidget(text_label(TabSheet2, QLatin1String(unit)), r, 2);
        ++r;
    }
    return box;
}

QWidget* TTillmaster_::build_web_group() {
    QGridLayout* g = nullptr;
    QWidget* box = group(TabSheet2, QStringLiteral("  Web"), g);
    admin_pass = new PasswordEdit(TabSheet2);
    viewer_pass = new PasswordEdit(TabSheet2);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Admin password")), 0, 0);
    g->addWidget(admin_pass, 0, 1);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Viewer password")), 1, 0);
    g->addWidget(viewer_pass, 1, 1);
    return box;
}

QWidget* TTillmaster_::build_display_group() {
    QGridLayout* g = nullptr;
    QWidget* box = group(TabSheet2, QStringLiteral("  Display"), g);
    fullcashiers = new QLineEdit(TabSheet2);
    closedcashiers = new QLineEdit(TabSheet2);
    fullcashiers_browse = dots(TabSheet2);
    closedcashiers_browse = dots(TabSheet2);
    pause_seconds = numeric_edit(TabSheet2, "pause_seconds");
    number_of_displays = numeric_edit(TabSheet2, "number_of_displays");
    horizontal = new QCheckBox(QStringLiteral("Horizontal"), TabSheet2);
    full_screen = new QCheckBox(QStringLiteral("Full screen"), TabSheet2);
    shortcut = dots(TabSheet2);
    edit_cashiers = dots(TabSheet2);
    cashieron_color = new TColorPickerButton(TabSheet2);
    cashieroff_color = new TColorPickerButton(TabSheet2);
    cashierclose_color = new TColorPickerButton(TabSheet2);
    cashierback_color = new TColorPickerButton(TabSheet2);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Not available video")), 0, 0);
    g->addWidget(fullcashiers, 0, 1, 1, 2);
    g->addWidget(fullcashiers_browse, 0, 3);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Closed all video")), 1, 0);
    g->addWidget(closedcashiers, 1, 1, 1, 2);
    g->addWidget(closedcashiers_browse, 1, 3);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Video main length")), 2, 0);
    g->addWidget(pause_seconds, 2, 1);
    g->addWidget(text_label(TabSheet2, QStringLiteral("seconds")), 2, 2);
    g->addWidget(horizontal, 3, 0);
    g->addWidget(full_screen, 3, 1, 1, 2);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Number of displays")), 4, 0);
    g->addWidget(number_of_displays, 4, 1);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Create  shortcodes")), 5, 0);
    // AlignLeft keeps the button at its own size at the left of its cell.
    g->addWidget(shortcut, 5, 1, Qt::AlignLeft);
    g->addWidget(text_label(TabSheet2, QStringLiteral("Edit cashiers")), 5, 2);
    g->addWidget(edit_cashiers, 5, 3);
    // The colour pairs span the group, so that the long labels do not widen the columns above.
    g->addWidget(colour_pair(TabSheet2, labelled_colour(TabSheet2, QStringLiteral("Cashier call"), cashieron_color),
                             labelled_colour(TabSheet2, QStringLiteral("Cashier busy"), cashieroff_color)),
                 6, 0, 1, 4);
    g->addWidget(colour_pair(TabSheet2, labelled_colour(TabSheet2, QStringLiteral("Cashier off"), cashierclose_color),
                             labelled_colour(TabSheet2, QStringLiteral("Cashier background"), cashierback_color)),
                 7, 0, 1, 4);
    // The other ".." buttons are connected in build_positions, once grid_editors exists.
    connect(shortcut, &QToolButton::clicked, this, [this] {
        if (shortcutClick) run_reporting([&] { shortcutClick(); });
    });
    return box;
}

void TTillmaster_::build_positions(QVBoxLayout* v) {
    auto* rowButtons = new QHBoxLayout;
    add_position = new QPushButton(QStringLiteral("Add position"), TabSheet2);
    delete_position = new QPushButton(QStringLiteral("Delete position"), TabSheet2);
    rowButtons->addWidget(add_position);
    rowButtons->addWidget(delete_position);
    rowButtons->addStretch(1);
    v->addLayout(rowButtons);

    grid_area = new QWidget(TabSheet2);
    grid_layout = new QVBoxLayout(grid_area);
    grid_layout->setContentsMargins(0, 0, 0, 0);
    v->addWidget(grid_area, 1);

    // The positions grid and its editors.
    gram = new TPositionsGrid(dbs_.positions, grid_area);
    grid_layout->addWidget(gram);
    // *this is passed as the ChooserSettings, so the choosers write back through set_check_cam,
    // set_fullcashiers and set_closedcashiers.
    grid_editors = new GridEditors(*gram, *this, dbs_.cur, TabSheet2);
    // These are the default grid hooks that save_Click calls; being public, they can be replaced.
    grid_post = [this] { return gram->grid_post(); };
    grid_reload = [this] { gram->reload(); };
    // grid_editors is the context object, so these connections end when it is destroyed.
    connect(add_position, &QPushButton::clicked, grid_editors, &GridEditors::add_Click);
    connect(delete_position, &QPushButton::clicked, grid_editors, &GridEditors::delete_Click);
    connect(fullcashiers_browse, &QToolButton::clicked, grid_editors,
            [this] { grid_editors->select_video(QStringLiteral("fullcashiers_btn")); });
    connect(closedcashiers_browse, &QToolButton::clicked, grid_editors,
            [this] { grid_editors->select_video(QStringLiteral("closedcashiers_btn")); });
    connect(check_cam, &QPushButton::clicked, grid_editors, &GridEditors::BitBtn2Click);
    connect(edit_cashiers, &QToolButton::clicked, grid_editors, &GridEditors::BitBtn1Click);
    for (TColorPickerButton* b : {cashieron_color, cashieroff_color, cashierclose_color, cashierback_color})
        grid_editors->bind_colour_button(b);
}

void TTillmaster_::wire_fields() {
    // Each helper ties a widget's signal to one TillmasterSettings member through a member
    // pointer. The text, number and check helpers also push all settings to the engine on every
    // change.
    auto text = [this](QLineEdit* e, QString TillmasterSettings::*field) {
        connect(e, &QLineEdit::textChanged, this, [this, field](const QString& t) {
            settings.*field = t;
            push_settings();
        });
    };
    auto number = [this](NumericEdit* e, QString TillmasterSettings::*field) {
        connect(e, &NumericEdit::valueChanged, this, [this, field](const QString& t) {
            settings.*field = t;
            push_settings();
        });
    };
    auto check = [this](QCheckBox* c, bool TillmasterSettings::*field) {
        connect(c, &QCheckBox::toggled, this, [this, field](bool on) {
            settings.*field = on;
            push_settings();
        });
    };
    auto colour = [this](TColorPickerButton* b, TColor TillmasterSettings::*field) {
        // Colour changes only update settings; nothing is pushed to the engine here.
        connect(b, &TColorPickerButton::colorChanged, this, [this, field](TColor c) { settings.*field = c; });
    };
    text(serverip, &TillmasterSettings::serverip);
    text(serverport, &TillmasterSettings::serverport);
    text(fullcashiers, &TillmasterSettings::fullcashiers);
    text(closedcashiers, &TillmasterSettings::closedcashiers);
    text(admin_pass, &TillmasterSettings::admin_pass);
    text(viewer_pass, &TillmasterSettings::viewer_pass);
    number(numofcustomers, &TillmasterSettings::numofcustomers);
    number(lightdelay, &TillmasterSettings::lightdelay);
    number(entrancedelay, &TillmasterSettings::entrancedelay);
    number(minimumvisit, &TillmasterSettings::minimumvisit);
    number(pause_seconds, &TillmasterSettings::pause_seconds);
    number(number_of_displays, &TillmasterSettings::number_of_displays);
    check(auto_start, &TillmasterSettings::auto_start);
    check(forcequeuecheck, &TillmasterSettings::forcequeuecheck);
    check(logs_state, &TillmasterSettings::logs_state);
    check(forcebuttons, &TillmasterSettings::forcebuttons);
    check(horizontal, &TillmasterSettings::horizontal);
    check(full_screen, &TillmasterSettings::full_screen);
    colour(cashieron_color, &TillmasterSettings::cashieron_color);
    colour(cashieroff_color, &TillmasterSettings::cashieroff_color);
    colour(cashierclose_color, &TillmasterSettings::cashierclose_color);
    colour(cashierback_color, &TillmasterSettings::cashierback_color);
    connect(check_cam_clear, &QToolButton::clicked, grid_editors, &GridEditors::BitBtn3Click);
}

// setText fires textChanged, which wire_fields routes into settings and the engine.
void TTillmaster_::set_fullcashiers(const QString& path) { fullcashiers->setText(path); }

void TTillmaster_::set_closedcashiers(const QString& path) { closedcashiers->setText(path); }

// The check_cam button's caption is not wired to settings, so both values are stored here directly
// and then pushed.
void TTillmaster_::set_check_cam(const QString& aa, const QString& title) {
    settings.check_cam = aa;
    settings.check_cam_title = title;
    check_cam->setText(title);
    check_cam->setToolTip(aa);
    push_settings();
}

void TTillmaster_::show_settings() {
    // The blockers last to the end of the function. Without them, each setChecked would emit
    // toggled and push settings again with values settings already holds. The line edits are not
    // blocked; if they emit, their handlers write back the same text and push.
    const QSignalBlocker b1(auto_start), b2(forcequeuecheck), b3(logs_state), b4(forcebuttons), b5(horizontal),
        b6(full_screen);
    serverip->setText(settings.serverip);
    serverport->setText(settings.serverport);
    check_cam->setText(settings.check_cam_title);
    check_cam->setToolTip(settings.check_cam);
    auto_start->setChecked(settings.auto_start);
    forcequeuecheck->setChecked(settings.forcequeuecheck);
    logs_state->setChecked(settings.logs_state);
    forcebuttons->setChecked(settings.forcebuttons);
    numofcustomers->load(settings.numofcustomers);
    lightdelay->load(settings.lightdelay);
    entrancedelay->load(settings.entrancedelay);
    minimumvisit->load(settings.minimumvisit);
    admin_pass->setText(settings.admin_pass);
    viewer_pass->setText(settings.viewer_pass);
    fullcashiers->setText(settings.fullcashiers);
    closedcashiers->setText(settings.closedcashiers);
    pause_seconds->load(settings.pause_seconds);
    horizontal->setChecked(settings.horizontal);
    full_screen->setChecked(settings.full_screen);
    number_of_displays->load(settings.number_of_displays);
    // The colour buttons are blocked too, so loading does not fire colorChanged.
    const QSignalBlocker c1(cashieron_color), c2(cashieroff_color), c3(cashierclose_color), c4(cashierback_color);
    cashieron_color->setColor(settings.cashieron_color);
    cashieroff_color->setColor(settings.cashieroff_color);
    cashierclose_color->setColor(settings.cashierclose_color);
    cashierback_color->setColor(settings.cashierback_color);
}

// Every push rewrites all of engine_.settings from the fields, not just the one that changed.
void TTillmaster_::push_settings() { settings.apply_to(engine_.settings); }

// ---------------------------------------------------------------- lamp rows and flags

void TTillmaster_::bind_row(LampRow& row, TvekButtonGroup* g) {
    // The lambda keeps row by reference and g by pointer, so both must outlive it; the destructor
    // clears it. If the caption count or any caption differs, every item is rebuilt. Otherwise
    // only hints that changed are set, so a group of 3 matching captions keeps its buttons, and a
    // fourth caption rebuilds all 4. QList::value gives an empty hint when hints is shorter than
    // captions.
    row.changed = [&row, g] {
        // beginUpdate and endUpdate bracket all changes, followed by a single redraw.
        g->beginUpdate();
        bool same = g->count() == row.count();
        // The loop stops at the first caption that differs.
        for (int i = 0; same && i < row.count(); ++i) same = g->item(i).caption == row.captions.at(i);
        if (!same) {
            g->clearItems();
            for (int i = 0; i < row.count(); ++i) g->addItem(row.captions.at(i), -1, row.hints.value(i));
        } else {
            for (int i = 0; i < row.count(); ++i)
                if (g->item(i).hint != row.hints.value(i)) g->setHint(i, row.hints.value(i));
        }
        g->button_color = row.button_color;
        if (g->font().pointSize() != row.font_size) {
            QFont f = g->font();
            f.setPointSize(row.font_size);
            g->setFont(f);
        }
        g->setEnabled(row.enabled);
        g->setToolTip(row.hint);
        g->endUpdate();
        g->redraw();
    };
    // Draws once now, so the group matches the model before its first change.
    row.changed();
}

void TTillmaster_::refresh() {
    stop_button->setVisible(engine_.stop_button);
    start_button->setVisible(engine_.start_button);
    auto_button->setVisible(engine_.auto_button);
    manual_button->setVisible(engine_.manual_button);
    // The mode never changes while the service runs.
    const bool modes = mode_buttons_enabled ? mode_buttons_enabled() : !engine_.stop_button;
    auto_button->setEnabled(modes);
    manual_button->setEnabled(modes);
    pause_led->setVisible(engine_.pause_led);
    queuesystem->setVisible(engine_.queuesystem);
    // Hidden while the hook is unset.
    Panel3->setVisible(Panel3_visible && Panel3_visible());
    const bool wait = pw && pw();
    // busy_panel is called only when the flag flips; pw_shown_ keeps the last state. It gets 0
    // when a wait starts and 1 when it ends.
    if (wait != pw_shown_) {
        pw_shown_ = wait;
        busy_panel(pw_panel, this, pb, wait ? 0 : 1, 0, 0, false);
    }
    // Start and stop cannot be clicked during a wait.
    stop_button->setEnabled(!wait);
    start_button->setEnabled(!wait);
}

// ---------------------------------------------------------------- create, close, resize

void TTillmaster_::FormCreate() {
    // The indicators are hidden at start; the heartbeat then toggles from there.
    engine_.queuesystem = false;
    engine_.pause_led = false;
    // Any keys that could not be read are listed in one message, and their fields keep their
    // defaults. If load throws, show_settings below still runs with whatever settings holds.
    run_reporting([this] {
        const QStringList bad = settings.load(settingsFile());
        if (!bad.isEmpty())
            report_error(QStringLiteral("settings.ini holds values that cannot be read; their defaults are used: ") +
                         bad.join(QStringLiteral(", ")));
    });
    show_settings();
    push_settings();
    // The mode is set after the settings are pushed, in this order.
    engine_.set_mode(settings.auto_mode);
    try {
        // If the stored position cannot be decoded, the window is placed again from an empty
        // string.
        coordinatesVARdecode(this, settings.position, 800, 600);
    } catch (const std::exception&) {
        coordinatesVARdecode(this, QString(), 800, 600);
    }
    // Enforces the minimum size on whatever placement produced.
    FormResize();
    refresh();
}

void TTillmaster_::FormClose() {
    // Every step runs whatever the one before did.
    if (engine_.stop_button && stop_buttonClick) run_reporting([this] { stop_buttonClick(); });
    run_reporting([this] { engine_.save_stats(-1, Aoff); });
    run_reporting([this] {
        // Stored as General/position, which load reads into settings.position on the next start.
        ini_write(settingsFile(), QStringLiteral("General"), QStringLiteral("position"), coordinatesVARencode(this));
    });
    // Their errors are shown while the window is still there, within the close's bound.
    if (show_close_errors)
        show_close_errors(int(close_box_ms - (close_clock_.isValid() ? close_clock_.elapsed() : 0)));
}

void TTillmaster_::closeEvent(QCloseEvent* event) {
    // The clock starts only on the first request, so retried closes do not restart the bound.
    if (!close_clock_.isValid()) {
        close_clock_.start();
        if (closing_started) closing_started();
    }
    // The close is refused and retried every 20 ms; each retry is a new closeEvent that calls
    // cancel_start again until building reports false.
    if (building && building()) {
        // The start ends at its next step; the close is tried again until it has.
        if (cancel_start) cancel_start();
        event->ignore();
        QTimer::singleShot(20, this, [this] { close(); });
        return;
    }
    // closing_ makes FormClose run only once, even if closeEvent arrives again.
    if (!closing_) {
        closing_ = true;
        FormClose();
    }
    event->accept();
}

void TTillmaster_::FormResize() {
    // Maximized, full-screen and minimized windows are left as they are.
    if (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen | Qt::WindowMinimized)) return;
    const QRect outer = frameGeometry();
    // dw and dh are the frame's extra size. With dh = 39, an outer height of 400 becomes a client
    // height of 450 - 39 = 411.
    const int dw = outer.width() - width(), dh = outer.height() - height();
    int w = width(), h = height();
    if (outer.height() < 450) h = 450 - dh;
    if (outer.width() < 890) w = 890 - dw;
    // Resizes only on a change, so the resizeEvent this causes finds the size already fits and
    // stops.
    if (w != width() || h != height()) resize(w, h);
}

void TTillmaster_::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FormResize();
}

void TTillmaster_::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // ActivationChange comes on both gaining and losing activation; isActiveWindow keeps only
    // gains.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && FormActivate)
        run_reporting([this] { FormActivate(); });
}

// ---------------------------------------------------------------- tabs, save, log, logo

void TTillmaster_::message(const QString& text) {
    if (show_message)
        show_message(text);
    else
        QMessageBox::information(this, application_title(), text);
}

void TTillmaster_::PageControl1Change(int index) {
    // guard_ ignores the currentChanged that setCurrentIndex(0) emits. Index 0 is always allowed;
    // other tabs are refused only while the service is started.
    if (guard_ || index == 0 || !engine_.stop_button) return;
    guard_ = true;
    PageControl1->setCurrentIndex(0);
    guard_ = false;
    message(QStringLiteral("Settings are not available when service is started"));
}

void TTillmaster_::save_Click() {
    // The focus-out rule of a field still being edited comes first (the Save button takes no focus).
    if (auto* n = qobject_cast<NumericEdit*>(QApplication::focusWidget())) n->apply_rule();
    bool refused = false;
    const bool ok = run_reporting([this, &refused] {
        // The writes, including any password hashing that can throw, are built before anything is
        // changed, so a failure here writes nothing.
        const QList<IniWrite> writes = settings.save_writes();
        if (grid_post && !grid_post()) {
            // The grid refused (it has given its message), so nothing is written and no "Ok" is
            // shown.
            refused = true;
            return;
        }
        if (!dbs_.connected() || !dbs_.positions.isOpen())
            throw VekError(QStringLiteral("The database is not connected: the positions and settings are not saved"));
        // Applying re-reads the table; without changes it is re-read all the same, so that desks
        // another PC wrote reach the grid, the service and the queue.
        if (dbs_.positions.UpdatesPending())
            dbs_.positions.ApplyUpdates();
        else
            dbs_.positions.Refresh();
        if (grid_reload) grid_reload();
        // The ini file is written only after the positions were applied.
        ini_write_batch(settingsFile(), writes);
        settings.saved(writes);
        // The password fields are reloaded with the forms saved() stored; their textChanged copies
        // these forms back into settings.
        admin_pass->setText(settings.admin_pass);
        viewer_pass->setText(settings.viewer_pass);
    });
    // "Ok" only when the whole step finished and the grid did not refuse.
    if (ok && !refused) message(QStringLiteral("Ok"));
}

void TTillmaster_::log_add(const QString& line) { engine_.log_add(line); }

void TTillmaster_::logsDblClick() {
    run_reporting([this] {
        const QString name = QStringLiteral("logs.txt");
        // Lines are encoded in the system's encoding and ended with CRLF.
        QStringEncoder encode(QStringConverter::System);
        QByteArray bytes;
        for (const QString& line : std::as_const(engine_.logs)) {
            bytes += encode(line);
            bytes += "\r\n";
        }
        // logs.txt is a relative path, so it is written to the current directory. The list is
        // cleared only after the write, so if replace_file throws, the lines are kept.
        replace_file(name, bytes);
        engine_.logs.clear();
        logs->linesChanged();
    });
}

void TTillmaster_::Image1Click() {
    run_reporting([this] {
        const QString port =
            ini_read(settingsFile(), QStringLiteral("Skyrail"), QStringLiteral("port"), QStringLiteral("8888"));
        launch_program(QStringLiteral("http://127.0.0.1:") + port.trimmed());
    });
}

bool TTillmaster_::eventFilter(QObject* watched, QEvent* event) {
    // The release on the logo is consumed; all other events go to the base class.
    if (watched == Image1 && event->type() == QEvent::MouseButtonRelease) {
        Image1Click();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}
