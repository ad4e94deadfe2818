#include "app/failure.h"
#include "app/last_resort.h"
#include "app/log.h"
#include "app/startup.h"
#include "app/vantri_application.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <stdexcept>
#include <thread>

using namespace vantri;

namespace {

QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

[[noreturn]] void throw_from_deep_inside() { throw VantriError(QStringLiteral("TestError"), QStringLiteral("boom")); }

} // namespace

class TestLastResort : public QObject {
    Q_OBJECT
private:
    QTemporaryDir dir_;
    QString log_path() const { return QDir(dir_.path()).filePath(QStringLiteral("vantri.log")); }

private slots:
    void initTestCase() {
        log::open_file(dir_.path());
        last_resort::install();
    }

    void init() {
        QFile file(log_path());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }

    void throw_in_event_handler_is_logged_and_the_program_goes_on() {
        bool handler_rest_ran = false;
        bool later_event_ran = false;
        QTimer::singleShot(0, [&] {
            throw_from_deep_inside();
            handler_rest_ran = true;
        });
        QTimer::singleShot(20, [&] { later_event_ran = true; });
        QTRY_VERIFY(later_event_ran);
        QVERIFY(!handler_rest_ran);
        const QString text = read_text(log_path());
        QVERIFY2(text.contains(QStringLiteral(" ERROR Uncaught exception: TestError('boom')\r\n")), qPrintable(text));
        // The trace is the one captured where the failure was raised.
        QVERIFY2(text.contains(QStringLiteral("throw_from_deep_inside")), qPrintable(text));
    }

    void standard_exception_in_event_handler_names_its_kind() {
        bool later_event_ran = false;
        QTimer::singleShot(0, [] { throw std::out_of_range("index 7"); });
        QTimer::singleShot(20, [&] { later_event_ran = true; });
        QTRY_VERIFY(later_event_ran);
        QVERIFY(read_text(log_path()).contains(QStringLiteral("Uncaught exception: std::out_of_range('index 7')")));
    }

    void failure_during_start_up_gives_non_zero_status() {
        const int status = startup::run_guarded([]() -> int { throw_from_deep_inside(); });
        QCOMPARE(status, 1);
        const QString text = read_text(log_path());
        QVERIFY(text.contains(QStringLiteral("Uncaught exception: TestError('boom')")));
        QVERIFY(text.contains(QStringLiteral("Stack trace:")));
    }

    void start_up_steps_that_succeed_give_their_status() {
        QCOMPARE(startup::run_guarded([] { return 0; }), 0);
        QVERIFY(read_text(log_path()).isEmpty());
    }

    void thread_body_guard_reports_and_returns() {
        std::thread worker([] { last_resort::guard([] { throw std::runtime_error("worker failed"); }); });
        worker.join();
        QVERIFY(read_text(log_path()).contains(QStringLiteral("Uncaught exception: std::runtime_error('worker failed')")));
    }
};

int main(int argc, char** argv) {
    VantriApplication app(argc, argv);
    TestLastResort suite;
    return QTest::qExec(&suite, argc, argv);
}
#include "test_last_resort.moc"
