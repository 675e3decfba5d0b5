// Paints a strip of 50 lamps (borders, shading, wrapped captions) and prints the time per full paint.
// Usage: bench_buttongroup [--iterations N] [--save strip.png]
#include "vekbuttongroup.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
// The three summary times of one measured run, in milliseconds, as measure derives them from its
// sorted per-paint samples.
struct Figures {
    double median, mean, worst;
};

// Renders up to ten paints untimed first, then times each of iterations renders on its own, so
// that only render itself is counted. After sorting, the median is the middle sample (for 300
// paints, index 150, the upper of the two middle ones) and the worst is the last. main keeps
// iterations at least 1, so the vector is never empty when indexed.
Figures measure(TvekButtonGroup& g, QImage& img, int iterations) {
    for (int i = 0; i < std::min(iterations, 10); ++i) g.viewport()->render(&img); // warm-up
    std::vector<double> ms;
    ms.reserve(std::size_t(iterations));
    QElapsedTimer t;
    for (int i = 0; i < iterations; ++i) {
        t.start();
        g.viewport()->render(&img);
        // Nanoseconds divided by 1e6 keep sub-millisecond precision, which whole-millisecond
        // elapsed() would lose.
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    return {ms[ms.size() / 2], sum / double(ms.size()), ms.back()};
}

void print(const char* what, const Figures& f, int iterations) {
    std::printf("%-44s median %7.3f ms  mean %7.3f ms  worst %7.3f ms  (%d paints)\n", what, f.median, f.mean,
                f.worst, iterations);
}
} // namespace

int main(int argc, char** argv) {
    // Offscreen is chosen only when the caller has set no platform, so the benchmark runs without
    // a display but can still be run on a real one; it must be set before QApplication is built.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int iterations = 300;
    const char* save = nullptr;
    for (int i = 1; i < argc; ++i) {
        // Each option takes the next argument as its value, and a flag given last without a value
        // is ignored. A non-numeric count reads as 0 through atoi and is raised to 1.
        if (!std::strcmp(argv[i], "--iterations") && i + 1 < argc)
            iterations = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--save") && i + 1 < argc)
            save = argv[++i];
    }
    QApplication app(argc, argv);

    // Ten lamps a row, five rows, as a shop's strip of desks.
    TvekButtonGroup g;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    g.setFont(font);
    g.resize(1000, 300);
    g.setButtonWidth(100);
    g.setButtonHeight(60);
    g.setBGColor(clWhite);
    g.setBorderButtonColor(clWhite);
    g.setBorderShadowButtonColor(clBlack);
    g.setDarkButtonColor(clBlack);
    g.setHotButtonColor(0x36E328);
    g.setSelectedButtonColor(0x36E328);
    g.setRegularButtonColor(0x1111FF);
    g.setRegularButtonColor2(0xC0C0C0);
    g.setMultiLine(true);
    g.setButtonBorder(true);
    g.setThicknessBorder(1);
    g.setButtonCentered(true);
    g.setButtonVerticalCentered(true);
    // Lamps take these three colours in turn through i % 3; button_color gets one entry per item,
    // pushed in the same order as addItem.
    const TColor states[] = {0x1111FF, 0x36E328, 0x4D5546};
    for (int i = 0; i < 50; ++i) {
        g.addItem(QStringLiteral("CASHIER DESK %1 EXPRESS").arg(i + 1), i % 4);
        g.button_color.push_back(states[i % 3]);
    }
    g.show();
    // Lets the events queued by show run before measuring, so the first timed paints do not also
    // carry that setup.
    QApplication::processEvents();

    // One image of the viewport's size is reused by every render, so no allocation falls inside
    // the timed loop.
    QImage img(g.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    std::printf("lamp strip: %d lamps of %d x %d, borders, shading, wrapped captions\n", g.count(),
                g.buttonWidth(), g.buttonHeight());
    print("full paint:", measure(g, img, iterations), iterations);
    // The saved file is the last render of the first measurement, so it shows the strip without
    // pictures.
    if (save) img.save(QString::fromLocal8Bit(save));

    // The same strip covered by pictures, which are read and scaled at every paint.
    QTemporaryDir dir;
    // Four solid 64 x 48 pictures with hues 0, 90, 180 and 270 degrees, named 0.bmp to 3.bmp, in a
    // folder removed when dir goes out of scope.
    for (int k = 0; k < 4; ++k) {
        QImage pic(64, 48, QImage::Format_RGB32);
        pic.fill(QColor::fromHsv(k * 90, 200, 220));
        pic.save(dir.filePath(QStringLiteral("%1.bmp").arg(k)), "BMP");
    }
    // The second measurement reuses the same widget and image, so the two figures differ only by
    // the picture folder.
    g.setImagefolder(dir.path());
    print("full paint with pictures:", measure(g, img, iterations), iterations);
    // 16 ms is about one frame at 60 Hz, 1000 / 60.
    std::printf("target: a full paint well under 16 ms (one 60 Hz frame)\n");
    return 0;
}
