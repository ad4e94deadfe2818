#include "config/config_file.h"
#include "tools/standin/standin_server.h"
#include "ui/look.h"
#include "ui/voice_bot_overlay.h"

#include <QApplication>
#include <QAudioDevice>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

using namespace vantri;
using vantri::ui::VoiceBotOverlay;

namespace {

std::unique_ptr<VoiceBotOverlay> make_overlay() {
    config::EffectiveKeys keys{QStringLiteral("ak"), QStringLiteral("westeurope"), QStringLiteral("ek")};
    QJsonObject cloud{{QStringLiteral("azure_key"), QStringLiteral("ck")}};
    return std::make_unique<VoiceBotOverlay>(cloud, keys, QStringLiteral("/tmp/x/tts_{n}.mp3"),
                                             QStringLiteral("tok"));
}

QColor pixel_at_centre(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2 + 5);
}

bool has_near_black_pixel(QWidget* widget) {
    const QImage image = widget->grab().toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() < 40 && c.green() < 40 && c.blue() < 40)
                return true;
        }
    return false;
}

} // namespace

class TestOverlay : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    QString config_file() const { return home_.filePath(QStringLiteral(".vantri_config.json")); }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        config::set_config_path(config_file());
        ui::apply_look(*qApp);
    }

    void init() { QFile::remove(config_file()); }

    void device_names_come_from_the_configuration() {
        config::ConfigObject stored;
        stored["output_device_name"] = "Vantri Test Headset";
        stored["input_device_name"] = "Mic \u00ae";
        stored["other"] = 5;
        config::save_config(stored);
        auto overlay = make_overlay();
        QCOMPARE(overlay->output_device_name, QStringLiteral("Vantri Test Headset"));
        QCOMPARE(overlay->input_device_name, QStringLiteral("Mic \u00ae"));
        // The stored output device is only remembered: playback starts on the default device.
        QVERIFY(overlay->audio_output->device().isDefault() || overlay->audio_output->device().isNull());
    }

    void device_names_of_a_file_that_is_not_json_are_empty() {
        QFile file(config_file());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("{ not json");
        file.close();
        auto overlay = make_overlay();
        QCOMPARE(overlay->output_device_name, QString());
        QCOMPARE(overlay->input_device_name, QString());
    }

    void fields_from_the_arguments_and_their_initial_values() {
        auto overlay = make_overlay();
        QCOMPARE(overlay->cloud_keys.value(QStringLiteral("azure_key")).toString(), QStringLiteral("ck"));
        QCOMPARE(overlay->azure_key, QStringLiteral("ak"));
        QCOMPARE(overlay->azure_region, QStringLiteral("westeurope"));
        QCOMPARE(overlay->eleven_key, QStringLiteral("ek"));
        QCOMPARE(overlay->output_tmpl, QStringLiteral("/tmp/x/tts_{n}.mp3"));
        QCOMPARE(overlay->auth_token, QStringLiteral("tok"));
        QCOMPARE(overlay->input_device_name, QString());
        QCOMPARE(overlay->output_device_name, QString());
        QCOMPARE(overlay->last_text, QString());
        QCOMPARE(overlay->current_service, QStringLiteral("Azure"));
        QVERIFY(!overlay->is_minimized);
        QVERIFY(!overlay->normal_geometry.has_value());
        QVERIFY(overlay->play_queue().isEmpty());
        QVERIFY(!overlay->is_playing());
        QCOMPARE(overlay->default_azure_voice, QStringLiteral("en-US-BrianMultilingualNeural"));
        QCOMPARE(overlay->default_eleven_name, QStringLiteral("Carter the Mountain King"));
        QCOMPARE(overlay->_idx, 0);
    }

    void window_is_fixed_always_on_top_and_titled() {
        auto overlay = make_overlay();
        overlay->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay.get()));
        QVERIFY(overlay->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(overlay->windowFlags().testFlag(Qt::WindowTitleHint)); // the normal frame stays
        QCOMPARE(overlay->windowTitle(), QStringLiteral("Vantri"));
        QCOMPARE(overlay->size(), QSize(400, 180));
        QCOMPARE(overlay->minimumSize(), QSize(400, 180));
        QCOMPARE(overlay->maximumSize(), QSize(400, 180));
        QVERIFY(overlay->parentWidget() == nullptr);
        // A very long text does not change the window's size.
        overlay->display->setText(QString(500, QLatin1Char('W')));
        QTest::qWait(50);
        QCOMPARE(overlay->size(), QSize(400, 180));
    }

    void widget_tree_texts_and_sizes() {
        auto overlay = make_overlay();
        overlay->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay.get()));
        QCOMPARE(overlay->svc_dd->count(), 2);
        QCOMPARE(overlay->svc_dd->itemText(0), QStringLiteral("Azure"));
        QCOMPARE(overlay->svc_dd->itemText(1), QStringLiteral("ElevenLabs"));
        QCOMPARE(overlay->svc_dd->currentText(), QStringLiteral("Azure"));
        // The first worker filled the voice list for "Azure", the default voice selected.
        QVERIFY(overlay->voice_dd->count() > 5);
        QCOMPARE(overlay->voice_dd->currentData().toString(),
                 QStringLiteral("en-US-BrianMultilingualNeural"));
        QVERIFY(overlay->voice_dd->currentIndex() > 0);
        QCOMPARE(overlay->auto_btn->text(), QStringLiteral("Auto"));
        QVERIFY(overlay->auto_btn->isCheckable() && !overlay->auto_btn->isChecked());
        QCOMPARE(overlay->help_btn->text(), QStringLiteral("Help"));
        QCOMPARE(overlay->mic_btn->text(), QStringLiteral("\U0001F3A4"));
        QVERIFY(overlay->mic_btn->isCheckable() && !overlay->mic_btn->isChecked());
        QCOMPARE(overlay->speak_btn->text(), QStringLiteral("\u23CE"));
        QCOMPARE(overlay->restore_btn->text(), QStringLiteral("\u21BB"));
        QCOMPARE(overlay->input->placeholderText(), QStringLiteral("Type here\u2026"));
        QCOMPARE(overlay->input->text(), QString());

        QCOMPARE(overlay->auto_btn->width(), 60);
        QCOMPARE(overlay->mic_btn->width(), 60);
        QCOMPARE(overlay->speak_btn->width(), 60);
        QCOMPARE(overlay->restore_btn->width(), 40);
        QCOMPARE(overlay->help_btn->width(), 70);
        QVERIFY(overlay->svc_dd->width() >= 120);
        QVERIFY(overlay->voice_dd->width() >= 120);

        QCOMPARE(overlay->display->height(), 24);
        QCOMPARE(overlay->display->text(), QString());
        QCOMPARE(overlay->display->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
        QVERIFY(!overlay->display->wordWrap());
        QWidget* area = overlay->display->parentWidget();
        QCOMPARE(area->objectName(), QStringLiteral("displayArea"));
        QCOMPARE(area->layout()->contentsMargins(), QMargins(4, 4, 4, 4));

        auto* main_layout = qobject_cast<QVBoxLayout*>(overlay->layout());
        QVERIFY(main_layout);
        QCOMPARE(main_layout->contentsMargins(), QMargins(8, 8, 8, 8));
        QCOMPARE(main_layout->spacing(), 4);
        QCOMPARE(main_layout->count(), 3);
        QCOMPARE(main_layout->itemAt(1)->widget(), area);
        // Left to right, as the rows are laid out.
        QVERIFY(overlay->svc_dd->x() < overlay->voice_dd->x());
        QVERIFY(overlay->voice_dd->x() < overlay->auto_btn->x());
        QVERIFY(overlay->auto_btn->x() < overlay->help_btn->x());
        QVERIFY(overlay->mic_btn->x() < overlay->input->x());
        QVERIFY(overlay->input->x() < overlay->speak_btn->x());
        QVERIFY(overlay->speak_btn->x() < overlay->restore_btn->x());
        QVERIFY(overlay->svc_dd->y() < area->y());
        QVERIFY(area->y() < overlay->input->y());

        QVERIFY(!overlay->_ticker->isActive());
        QCOMPARE(overlay->_ticker->interval(), 200);
        QVERIFY(!overlay->_ticker->isSingleShot());
    }

    void player_on_the_default_output_at_full_volume() {
        auto overlay = make_overlay();
        QVERIFY(overlay->player->parent() == overlay.get());
        QVERIFY(overlay->audio_output->parent() == overlay.get());
        QCOMPARE(overlay->player->audio_output(), overlay->audio_output);
        QCOMPARE(overlay->audio_output->volume(), 1.0f);
    }

    void style_sheet_rules_in_order() {
        auto overlay = make_overlay();
        const QString sheet = overlay->styleSheet();
        const QRegularExpression rule(QStringLiteral("([^{}]+)\\{([^}]*)\\}"));
        QStringList selectors;
        QStringList bodies;
        for (auto it = rule.globalMatch(sheet); it.hasNext();) {
            const auto match = it.next();
            selectors << match.captured(1).trimmed();
            bodies << match.captured(2).simplified();
        }
        QCOMPARE(selectors,
                 (QStringList{QStringLiteral("QWidget"), QStringLiteral("QLabel"),
                              QStringLiteral("QLineEdit"), QStringLiteral("QComboBox"),
                              QStringLiteral("QPushButton"), QStringLiteral("QPushButton:hover"),
                              QStringLiteral("QPushButton:checked"), QStringLiteral("QToolButton"),
                              QStringLiteral("QToolButton:checked"), QStringLiteral("#displayArea")}));
        QCOMPARE(bodies[0], QStringLiteral("background-color: #2d2d2d; color: #ffffff;"));
        QCOMPARE(
            bodies[3],
            QStringLiteral(
                "background-color: #3d3d3d; border: 1px solid #4d4d4d; color: #ffffff; min-width: 120px;"));
        QCOMPARE(bodies[6], QStringLiteral("background-color: gold; color: black;"));
        QCOMPARE(bodies[9], QStringLiteral("border: 2px solid #4c3469; border-radius: 3px; padding: 2px;"));
    }

    void checked_buttons_show_gold_and_unchecked_the_dark_colours() {
        auto overlay = make_overlay();
        overlay->show();
        QVERIFY(QTest::qWaitForWindowExposed(overlay.get()));
        QCOMPARE(pixel_at_centre(overlay->auto_btn), QColor(0x3d, 0x3d, 0x3d));
        overlay->auto_btn->setChecked(true);
        overlay->mic_btn->setChecked(true);
        QCOMPARE(pixel_at_centre(overlay->auto_btn), QColor(QStringLiteral("gold")));
        QCOMPARE(pixel_at_centre(overlay->mic_btn), QColor(QStringLiteral("gold")));
        QVERIFY(has_near_black_pixel(overlay->auto_btn)); // black text on gold
        overlay->auto_btn->setChecked(false);
        QVERIFY(!has_near_black_pixel(overlay->auto_btn));
        QCOMPARE(pixel_at_centre(overlay->display->parentWidget()), QColor(0x2d, 0x2d, 0x2d));
    }

    void palette_roles_for_every_group_data() {
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("color");
        QTest::newRow("Window") << int(QPalette::Window) << QStringLiteral("#4c3469");
        QTest::newRow("WindowText") << int(QPalette::WindowText) << QStringLiteral("#ffffff");
        QTest::newRow("Base") << int(QPalette::Base) << QStringLiteral("#3d3d3d");
        QTest::newRow("AlternateBase") << int(QPalette::AlternateBase) << QStringLiteral("#3d3d3d");
        QTest::newRow("ToolTipBase") << int(QPalette::ToolTipBase) << QStringLiteral("#3d3d3d");
        QTest::newRow("ToolTipText") << int(QPalette::ToolTipText) << QStringLiteral("#ffffff");
        QTest::newRow("Text") << int(QPalette::Text) << QStringLiteral("#ffffff");
        QTest::newRow("Button") << int(QPalette::Button) << QStringLiteral("#3d3d3d");
        QTest::newRow("ButtonText") << int(QPalette::ButtonText) << QStringLiteral("#ffffff");
        QTest::newRow("Highlight") << int(QPalette::Highlight) << QStringLiteral("#4c3469");
        QTest::newRow("HighlightedText") << int(QPalette::HighlightedText) << QStringLiteral("#ffffff");
    }
    void palette_roles_for_every_group() {
        QFETCH(int, role);
        QFETCH(QString, color);
        QCOMPARE(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
        const QPalette palette = QApplication::palette();
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            QCOMPARE(palette.color(group, QPalette::ColorRole(role)), QColor(color));
    }

    void other_palette_roles_keep_the_style_values() {
        const QPalette fusion = QApplication::style()->standardPalette();
        const QPalette ours = QApplication::palette();
        for (const auto role : {QPalette::Light, QPalette::Dark, QPalette::Mid, QPalette::Shadow,
                                QPalette::Link, QPalette::BrightText})
            QCOMPARE(ours.color(QPalette::Active, role), fusion.color(QPalette::Active, role));
    }
};

QTEST_MAIN(TestOverlay)
#include "test_overlay.moc"
