// A virtual X display for one test program: started on a free display number before the
// application exists, ended when the program ends.
#pragma once

#include <QByteArray>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

class Xvfb {
public:
    // Starts Xvfb, lets it choose a free display, and points DISPLAY at it.
    bool start(const char* screen = "1280x800x24") {
        int fds[2];
        if (::pipe(fds) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // The display ends with the test program, also when that one crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                     "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return false;
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }
    const std::string& display() const { return display_; }
    ~Xvfb() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// main() of a Qt Test class that runs on its own X display.
#define XVFB_TEST_MAIN(TestClass)                                                                   \
    int main(int argc, char** argv) {                                                               \
        Xvfb xvfb;                                                                                  \
        if (!xvfb.start()) {                                                                        \
            std::fprintf(stderr, "cannot start Xvfb\n");                                            \
            return 1;                                                                               \
        }                                                                                           \
        qputenv("QT_QPA_PLATFORM", "xcb");                                                          \
        QApplication app(argc, argv);                                                               \
        std::setlocale(LC_NUMERIC, "C");                                                            \
        TestClass tc;                                                                               \
        return QTest::qExec(&tc, argc, argv);                                                       \
    }
