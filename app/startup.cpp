#include "app/startup.h"

#include "app/gui_watchdog.h"
#include "app/last_resort.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/process_signals.h"
#include "app/service_urls.h"
#include "app/vantri_application.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "config/keys.h"
#include "platform/elevation/elevation.h"
#include "platform/http/blocking_http.h"
#include "platform/speech/speech_recognizer.h"
#include "speech_in/speech_sdk.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"
#include "ui/window_icon.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QScopeGuard>

#include <stdexcept>

namespace vantri::startup {
namespace {

constexpr char APPLICATION_NAME[] = "Vantri";
constexpr char ICON_FILE[] = "Vantri.ico";
constexpr char OUTPUT_FILE_PATTERN[] = "tts_{n}.mp3";

void create_log_dir(const QString& dir) {
    if (!QDir().mkpath(dir))
        throw std::runtime_error("cannot create the log directory " + QFile::encodeName(dir).toStdString());
}

void apply_window_icon(QApplication& app) {
    const QString path = QDir(paths::resource_dir()).filePath(QString::fromLatin1(ICON_FILE));
    // A missing or unreadable icon leaves the platform's default, silently. Only the file's
    // directory is read here; each size is decoded when a window needs it.
    const QIcon icon = ui::window_icon(path);
    if (!icon.isNull())
        app.setWindowIcon(icon);
}

int run_application(int argc, char** argv, const QString& temp_dir_path) {
    // Application object; Qt keeps its own standard options.
    VantriApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(APPLICATION_NAME));
    // From here on a GUI thread that stops making progress is reported; joined when the program ends.
    const GuiWatchdog watchdog;

    // Temporary audio directory; a failure here is reported later by the synthesis.
    const QString temp_dir = paths::prepare_temp_dir();
    Q_UNUSED(temp_dir_path);
    // A fresh folder handed out in its place goes with the program, however start-up ends.
    const auto release_temp_dir = qScopeGuard([&] { paths::release_temp_dir(temp_dir); });

    // SIGTERM, SIGINT and SIGHUP end the program the way closing its window does: every window is
    // closed (the overlay stops its worker), the event loop ends with status 0, and the code after
    // it cleans up. Signals that come while a blocking call holds the GUI thread are handled as
    // soon as the event loop runs again.
    process_signals::QuitSignals quit_signals;
    bool quitting = false;
    QObject::connect(&quit_signals, &process_signals::QuitSignals::quit_requested, &app,
                     [&quitting](const QString& name) {
                         if (quitting)
                             return;
                         quitting = true;
                         log::info(QStringLiteral("%1 received; quitting.").arg(name));
                         QApplication::closeAllWindows();
                         QCoreApplication::exit(0);
                     });

    // Access token, demo keys and the keys in force.
    const QString auth_token = config::load_or_prompt_token();
    // A quit while the token prompt was open closed it: nothing more to start.
    if (quitting)
        return 0;
    const config::CloudKeys cloud_keys = config::fetch_api_keys(auth_token);
    const config::EffectiveKeys keys = config::get_effective_keys(cloud_keys);

    const QString output_tmpl =
        QDir::toNativeSeparators(QDir(temp_dir).filePath(QString::fromLatin1(OUTPUT_FILE_PATTERN)));

    apply_window_icon(app);
    ui::apply_look(app);

    int status = 0;
    {
        ui::VoiceBotOverlay overlay(cloud_keys, keys, output_tmpl, auth_token);
        overlay.show();
        status = QApplication::exec();
    }
    // Every thread the program started ends before the process does.
    http::BlockingHttp::shutdown();
    return status;
}

} // namespace

int run(int argc, char** argv, platform::Elevation& elevation) {
    // Whether speech recognition can be used is settled before anything else; dictation reports
    // its absence when the microphone is switched on.
    speech_in::settle_speech_sdk(speech::recognition_client_available());

    log::init_console();

    const QString log_dir = paths::log_dir();
    create_log_dir(log_dir);
    log::open_file(log_dir);

    last_resort::install();
    process_signals::install_fatal_handlers();
    log::route_qt_messages_to_stderr();

    const QString temp_dir = paths::temp_dir();
    const QUrl cloud_run_url = services::key_service_url();
    config::set_config_path(paths::config_path());
    Q_UNUSED(cloud_run_url);

    const int status = run_guarded([&] {
        if (const auto relaunched = platform::relaunch_unless_elevated(elevation, argc, argv))
            return *relaunched;
        return run_application(argc, argv, temp_dir);
    });
    http::BlockingHttp::shutdown();
    log::shutdown();
    return status;
}

} // namespace vantri::startup
