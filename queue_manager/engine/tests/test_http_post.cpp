#include "http_post.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <thread>

// A stand-in I/O module: a real HTTP server on 127.0.0.1 in its own thread.
class Module {
public:
    Module() {
        server.Post("/status.xml", [this](const httplib::Request& req, httplib::Response& res) {
            ++posts;
            // Only a POST with no body and an explicit "Content-Length: 0" gets the alarm reply. A
            // client that sends a body, or leaves the header out, gets "body was sent" instead and
            // fails the "empty POST" row.
            const bool emptyPost = req.body.empty() && req.get_header_value("Content-Length") == "0";
            res.set_content(emptyPost ? "<In1_alarm>1</In1_alarm>" : "body was sent", "text/xml");
        });
        server.Post("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("Ταμείο ✓ Kasse 🛒", "text/plain; charset=utf-8");
        });
        server.Post("/broken", [](const httplib::Request&, httplib::Response& res) {
            res.status = 500;
            res.set_content("module error page", "text/plain");
        });
        // Each /hop/n redirects to /hop/n-1 until 0 answers "arrived". So /hop/5 takes five
        // redirects, which the client accepts, and /hop/6 takes six, which it must refuse.
        auto hop = [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n == 0)
                res.set_content("arrived", "text/plain");
            else
                res.set_redirect("/hop/" + std::to_string(n - 1));
        };
        server.Post(R"(/hop/(\d+))", hop);
        // Registered for GET too, so the chain answers whichever method the client uses after a
        // redirect.
        server.Get(R"(/hop/(\d+))", hop);
        server.Post("/packed", [](const httplib::Request&, httplib::Response& res) {
            // qCompress puts a 4-byte length before its zlib stream; mid(4) drops it, leaving the
            // zlib data that HTTP "deflate" names.
            const QByteArray packed = qCompress(QByteArray("<In1_alarm>0</In1_alarm>").repeated(50)).mid(4);
            res.set_header("Content-Encoding", "deflate");
            res.set_content(packed.toStdString(), "text/xml");
        });
        server.Post("/stall", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(mutex);
            // Blocks this server worker until the destructor sets release; the predicate guards
            // against spurious wake-ups.
            released.wait(lock, [this] { return release; });
            res.set_content("late", "text/plain");
        });
        server.Post("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/xml", [](size_t, httplib::DataSink& sink) {
                static const std::string piece(64 * 1024, 'x');
                // The stream ends only when write fails, that is, when the client closes the
                // connection.
                return sink.write(piece.data(), piece.size()); // until the client gives up
            });
        });
        server.Post(R"(/size/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(std::string(std::stoul(req.matches[1]), 'y'), "text/plain");
        });
        // Binding to any free port keeps concurrent test runs apart; url() builds every address
        // from this port.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Module() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
        server.stop();
        thread.join();
    }
    QString url(const char* path) const { return QString("http://127.0.0.1:%1%2").arg(port).arg(path); }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    // Atomic because handlers run on server threads while test code reads the count.
    std::atomic<int> posts{0};
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
};

class TestHttpPost : public QObject {
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void failuresGiveEmptyText_data();
    void failuresGiveEmptyText();
    void stalledReplyTimesOut();
    void replyBodyIsCapped();
    void parallelCallsFromThreads();
    void cancelEndsTheCall();

private:
    Module module;
};

void TestHttpPost::replies_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("reply");
    QTest::newRow("empty POST") << "/status.xml"
                                << "<In1_alarm>1</In1_alarm>";
    QTest::newRow("UTF-8") << "/text"
                           << "Ταμείο ✓ Kasse 🛒";
    QTest::newRow("error page") << "/broken"
                                << "module error page";
    QTest::newRow("five redirects") << "/hop/5"
                                    << "arrived";
    QTest::newRow("deflated") << "/packed" << QString("<In1_alarm>0</In1_alarm>").repeated(50);
}

void TestHttpPost::replies() {
    QFETCH(QString, path);
    QFETCH(QString, reply);
    HttpPost http;
    QCOMPARE(http.GetURLAsString2(module.url(path.toUtf8().constData())), reply);
}

void TestHttpPost::failuresGiveEmptyText_data() {
    QTest::addColumn<QString>("url");
    // Listening and then closing yields a local port that is almost surely unused, so the
    // connection is refused at once.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 closed = probe.serverPort();
    probe.close();
    QTest::newRow("six redirects") << module.url("/hop/6");
    QTest::newRow("nobody listening") << QString("http://127.0.0.1:%1/status.xml").arg(closed);
    QTest::newRow("not an address") << "http://";
    QTest::newRow("no scheme host") << "::not a url::";
    QTest::newRow("local file") << "file:///etc/hostname";
}

void TestHttpPost::failuresGiveEmptyText() {
    QFETCH(QString, url);
    HttpPost http;
    QCOMPARE(http.GetURLAsString2(url), QString());
}

void TestHttpPost::stalledReplyTimesOut() {
    HttpPost http;
    // The 60 s default is checked, then lowered to 1 s so the stalled reply fails fast; the 10 s
    // bound only leaves slack.
    QCOMPARE(http.timeout_ms, 60000);
    http.timeout_ms = 1000;
    QElapsedTimer t;
    t.start();
    QCOMPARE(http.GetURLAsString2(module.url("/stall")), QString());
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
}

void TestHttpPost::replyBodyIsCapped() {
    HttpPost http;
    QCOMPARE(http.max_body_bytes, qsizetype(1 << 20));
    // Exactly 1 << 20 = 1048576 bytes passes whole, while 1048577 bytes gives an empty string
    // rather than a truncated one.
    QCOMPARE(http.GetURLAsString2(module.url("/size/1048576")).size(), qsizetype(1 << 20));
    QCOMPARE(http.GetURLAsString2(module.url("/size/1048577")), QString());
    QElapsedTimer t;
    t.start();
    // The endless reply must end through the cap, well before any time-out.
    QCOMPARE(http.GetURLAsString2(module.url("/endless")), QString());
    QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
}

void TestHttpPost::parallelCallsFromThreads() {
    // One const instance is shared by 8 threads making 10 calls each, so both the good replies and
    // the server's POST count must be 8 × 10 = 80.
    const HttpPost http;
    const int before = module.posts;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 10; ++k)
                if (http.GetURLAsString2(module.url("/status.xml")) == "<In1_alarm>1</In1_alarm>") ++good;
        });
    for (auto& th : threads) th.join();
    QCOMPARE(good.load(), 80);
    QCOMPARE(module.posts - before, 80);
}

// A call waiting on a module that does not answer ends soon after its cancel, whatever its time-outs;
// a call cancelled before it starts sends nothing.
void TestHttpPost::cancelEndsTheCall() {
    const HttpPost http;
    std::atomic<bool> cancel{false};
    QString reply = "unset";
    QElapsedTimer t;
    t.start();
    // reply is written on the call thread and read only after join, so no lock is needed.
    std::thread call([&] { reply = http.GetURLAsString2(module.url("/stall"), &cancel); });
    QTest::qWait(300);
    cancel = true;
    call.join();
    QCOMPARE(reply, QString());
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    const int before = module.posts;
    // cancel is still true, so the call returns empty without sending anything, and posts stays
    // unchanged.
    QCOMPARE(http.GetURLAsString2(module.url("/status.xml"), &cancel), QString());
    QCOMPARE(module.posts.load(), before);
    cancel = false;
    // After cancel is cleared, the same pointer lets the call through normally.
    QCOMPARE(http.GetURLAsString2(module.url("/status.xml"), &cancel), "<In1_alarm>1</In1_alarm>");
}

QTEST_GUILESS_MAIN(TestHttpPost)
#include "test_http_post.moc"
