#include "app/failure.h"
#include "config/config_file.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "speech_out/tts_worker.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/standin_server.h"
#include "ui/voice_bot_overlay.h"
#include "ui/voice_list.h"

#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <initializer_list>
#include <utility>

using namespace vantri;
using namespace vantri::test;
using standin::ReplyScript;
using standin::Route;
using vantri::ui::VoiceBotOverlay;

namespace {

constexpr char AZURE[] = "Azure";
constexpr char ELEVENLABS[] = "ElevenLabs";
constexpr char BRIAN[] = "en-US-BrianMultilingualNeural";
constexpr char CARTER[] = "Carter the Mountain King";
constexpr char CARTER_ID[] = "Qv3hCarterMtnKing8Xz"; // the stand-in's id for him
constexpr char DEAD_BASE[] = "http://127.0.0.1:1";

QString text(const char* value) {
    return QString::fromUtf8(value);
}

QJsonArray edge_records(std::initializer_list<const char*> short_names) {
    QJsonArray records;
    for (const char* name : short_names)
        records.append(QJsonObject{{QStringLiteral("ShortName"), text(name)},
                                   {QStringLiteral("Locale"), QStringLiteral("xx-XX")}});
    return records;
}

QJsonArray eleven_records(std::initializer_list<std::pair<const char*, const char*>> name_and_id) {
    QJsonArray records;
    for (const auto& [name, id] : name_and_id)
        records.append(QJsonObject{{QStringLiteral("name"), text(name)},
                                   {QStringLiteral("voice_id"), text(id)},
                                   {QStringLiteral("category"), QStringLiteral("premade")}});
    return records;
}

QStringList item_texts(const QComboBox& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
        out << list.itemText(i);
    return out;
}

QStringList item_data(const QComboBox& list) {
    QStringList out;
    for (int i = 0; i < list.count(); ++i)
        out << list.itemData(i).toString();
    return out;
}

QStringList members(const QJsonArray& records, const char* member) {
    QStringList out;
    for (const QJsonValue& record : records)
        out << record.toObject().value(QLatin1String(member)).toString();
    return out;
}

QStringList edge_short_names() {
    QStringList out;
    for (const standin::EdgeVoice& voice : standin::edge_voices())
        out << voice.short_name;
    return out;
}

QStringList eleven_names() {
    QStringList out;
    for (const standin::ElevenVoice& voice : standin::eleven_voices())
        out << voice.name;
    return out;
}

using vantri::test::ScopedEnv;

// What the user sees and what the program holds, to tell whether anything changed.
struct Snapshot {
    QJsonArray azure_voices;
    QJsonArray eleven_voices;
    QStringList texts;
    QStringList data;
    int index = -1;
    QString service;
    speech_out::TTSWorker* worker = nullptr;

    static Snapshot of(const VoiceBotOverlay& overlay) {
        return Snapshot{overlay.azure_voices,
                        overlay.eleven_voices,
                        item_texts(*overlay.voice_dd),
                        item_data(*overlay.voice_dd),
                        overlay.voice_dd->currentIndex(),
                        overlay.current_service,
                        overlay.tts_worker.get()};
    }
};

} // namespace

class TestVoiceSelection : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir home_;
    LogCapture log_;

    std::unique_ptr<VoiceBotOverlay>
    make_overlay(const QString& eleven_key = QString::fromLatin1(standin::DEMO_ELEVEN_KEY)) {
        const config::EffectiveKeys keys{QStringLiteral("ak"), QStringLiteral("eastus"), eleven_key};
        return std::make_unique<VoiceBotOverlay>(
            config::CloudKeys(), keys, home_.filePath(QStringLiteral("tts_{n}.mp3")), QStringLiteral("tok"));
    }

    // The user picks a voice that is not the default one.
    static void pick_another_voice(VoiceBotOverlay& overlay) {
        const int other = overlay.voice_dd->currentIndex() == 0 ? 1 : 0;
        overlay.voice_dd->setCurrentIndex(other);
        QCOMPARE(overlay.voice_dd->currentIndex(), other);
    }

private slots:
    void initTestCase() {
        QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
        qputenv("VANTRI_EDGE_TTS_BASE", server_.edge_tts_base().toEncoded());
        qputenv("VANTRI_ELEVENLABS_API_BASE", server_.elevenlabs_api_base().toEncoded());
        qputenv("XDG_DATA_HOME", QFile::encodeName(home_.filePath(QStringLiteral("data"))));
        config::set_config_path(home_.filePath(QStringLiteral(".vantri_config.json")));
    }

    void init() {
        server_.state().reset();
        log_.mark();
    }

    // Filling the list.

    void fill_selects_the_default_voice_data() {
        QTest::addColumn<QString>("svc");
        QTest::addColumn<QJsonArray>("azure");
        QTest::addColumn<QJsonArray>("eleven");
        QTest::addColumn<int>("index");

        const QJsonArray some_eleven = eleven_records({{"Rachel", "r1"}, {CARTER, "c2"}});
        const QJsonArray some_edge = edge_records({"en-US-AvaMultilingualNeural", BRIAN});
        const QString azure = text(AZURE);
        const QString elevenlabs = text(ELEVENLABS);

        QTest::newRow("default first")
            << azure << edge_records({BRIAN, "en-US-AvaMultilingualNeural", "en-GB-RyanNeural"})
            << some_eleven << 0;
        QTest::newRow("default in the middle")
            << azure << edge_records({"en-US-AvaMultilingualNeural", BRIAN, "en-GB-RyanNeural"})
            << some_eleven << 1;
        QTest::newRow("default last")
            << azure << edge_records({"en-US-AvaMultilingualNeural", "en-GB-RyanNeural", BRIAN})
            << some_eleven << 2;
        QTest::newRow("default in other case")
            << azure
            << edge_records(
                   {"en-US-AvaMultilingualNeural", "EN-us-brianmultilingualNEURAL", "de-DE-KatjaNeural"})
            << some_eleven << 1;
        QTest::newRow("default wins over an earlier variant")
            << azure << edge_records({"en-AU-BrianMultilingualNeural2", "en-US-AvaMultilingualNeural", BRIAN})
            << some_eleven << 2;
        QTest::newRow("only a variant")
            << azure
            << edge_records(
                   {"en-US-AvaMultilingualNeural", "en-AU-BrianMultilingualNeural2", "en-GB-RyanNeural"})
            << some_eleven << 1;
        QTest::newRow("variant in other case")
            << azure << edge_records({"en-US-AvaMultilingualNeural", "fr-FR-BRIANmultilingualneural"})
            << some_eleven << 1;
        QTest::newRow("first of two variants")
            << azure
            << edge_records({"en-US-AvaMultilingualNeural", "en-AU-BrianMultilingualNeural2",
                             "en-GB-BrianMultilingualNeural"})
            << some_eleven << 1;
        QTest::newRow("none of them: first item")
            << azure << edge_records({"en-US-AvaMultilingualNeural", "en-GB-RyanNeural", "en-US-BrianNeural"})
            << some_eleven << 0;
        QTest::newRow("empty Edge list: nothing selected") << azure << QJsonArray() << some_eleven << -1;

        QTest::newRow("Carter in other case and blanks")
            << elevenlabs << some_edge
            << eleven_records({{"Rachel", "r1"}, {"  carter THE mountain KING \t", "c2"}, {"George", "g3"}})
            << 1;
        QTest::newRow("Carter last") << elevenlabs << some_edge
                                     << eleven_records({{"Rachel", "r1"}, {"George", "g3"}, {CARTER, "c2"}})
                                     << 2;
        QTest::newRow("a longer name is not Carter")
            << elevenlabs << some_edge
            << eleven_records({{"Rachel", "r1"}, {"Carter the Mountain King II", "c9"}}) << 0;
        QTest::newRow("blanks inside the name count")
            << elevenlabs << some_edge
            << eleven_records({{"Rachel", "r1"}, {"Carter  the Mountain King", "c9"}}) << 0;
        QTest::newRow("no Carter: first item")
            << elevenlabs << some_edge << eleven_records({{"Rachel", "r1"}, {"George", "g3"}}) << 0;
        QTest::newRow("ElevenLabs fetch failed: empty") << elevenlabs << some_edge << QJsonArray() << -1;
        // Only the exact name "Azure" means the Edge voices.
        QTest::newRow("azure in lower case: ElevenLabs voices")
            << QStringLiteral("azure") << some_edge << some_eleven << 1;
        QTest::newRow("AZURE: ElevenLabs voices") << QStringLiteral("AZURE") << some_edge << some_eleven << 1;
        QTest::newRow("empty service name: ElevenLabs voices") << QString() << some_edge << some_eleven << 1;
    }
    void fill_selects_the_default_voice() {
        QFETCH(QString, svc);
        QFETCH(QJsonArray, azure);
        QFETCH(QJsonArray, eleven);
        QFETCH(int, index);
        QComboBox list;
        // What was there before is replaced whole.
        list.addItem(QStringLiteral("stale"), QStringLiteral("stale-id"));
        ui::fill_voice_list(list, svc, azure, eleven, text(BRIAN), text(CARTER));
        const bool edge_voices = svc == text(AZURE);
        const QStringList texts = edge_voices ? members(azure, "ShortName") : members(eleven, "name");
        const QStringList data = edge_voices ? members(azure, "ShortName") : members(eleven, "voice_id");
        QCOMPARE(item_texts(list), texts);
        QCOMPARE(item_data(list), data);
        QCOMPARE(list.currentIndex(), index);
        if (index < 0)
            QCOMPARE(list.currentData(), QVariant());
        else
            QCOMPARE(list.currentData().toString(), data[index]);
    }

    // Stepping through the list.

    void stepping_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("start");
        QTest::addColumn<bool>("forward");
        QTest::addColumn<int>("expected");
        QTest::newRow("next in the middle") << 3 << 1 << true << 2;
        QTest::newRow("next from the first") << 3 << 0 << true << 1;
        QTest::newRow("next on the last: nothing") << 3 << 2 << true << 2;
        QTest::newRow("prev in the middle") << 3 << 1 << false << 0;
        QTest::newRow("prev on the last") << 3 << 2 << false << 1;
        QTest::newRow("prev on the first: nothing") << 3 << 0 << false << 0;
        QTest::newRow("next on a single item: nothing") << 1 << 0 << true << 0;
        QTest::newRow("prev on a single item: nothing") << 1 << 0 << false << 0;
        QTest::newRow("next on an empty list: nothing") << 0 << -1 << true << -1;
        QTest::newRow("prev on an empty list: nothing") << 0 << -1 << false << -1;
    }
    void stepping() {
        QFETCH(int, count);
        QFETCH(int, start);
        QFETCH(bool, forward);
        QFETCH(int, expected);
        QComboBox list;
        for (int i = 0; i < count; ++i)
            list.addItem(QStringLiteral("voice %1").arg(i), QStringLiteral("id%1").arg(i));
        list.setCurrentIndex(start);
        QSignalSpy changed(&list, &QComboBox::currentIndexChanged);
        if (forward)
            ui::select_next_voice(list);
        else
            ui::select_previous_voice(list);
        QCOMPARE(list.currentIndex(), expected);
        QCOMPARE(changed.size(), expected == start ? 0 : 1);
    }

    void next_and_prev_voice_on_the_overlay() {
        auto overlay = make_overlay();
        const int last = overlay->voice_dd->count() - 1;
        QVERIFY(last > 2);
        const int brian = overlay->voice_dd->currentIndex();
        overlay->next_voice();
        QCOMPARE(overlay->voice_dd->currentIndex(), brian + 1);
        overlay->prev_voice();
        overlay->prev_voice();
        QCOMPARE(overlay->voice_dd->currentIndex(), brian - 1);
        overlay->voice_dd->setCurrentIndex(last);
        overlay->next_voice();
        QCOMPARE(overlay->voice_dd->currentIndex(), last);
        overlay->voice_dd->setCurrentIndex(0);
        overlay->prev_voice();
        QCOMPARE(overlay->voice_dd->currentIndex(), 0);
    }

    // The overlay: the service list drives the voice list.

    void the_overlay_starts_with_the_edge_voices() {
        auto overlay = make_overlay();
        QCOMPARE(overlay->current_service, text(AZURE));
        QCOMPARE(members(overlay->azure_voices, "ShortName"), edge_short_names());
        QCOMPARE(members(overlay->eleven_voices, "name"), eleven_names());
        QCOMPARE(item_texts(*overlay->voice_dd), edge_short_names());
        QCOMPARE(item_data(*overlay->voice_dd), edge_short_names());
        QCOMPARE(overlay->voice_dd->currentData().toString(), text(BRIAN));
        const QList<standin::RecordedRequest> eleven_requests = server_.requests(Route::ElevenVoices);
        QCOMPARE(eleven_requests.size(), 1);
        QCOMPARE(eleven_requests[0].header("xi-api-key"), QByteArray(standin::DEMO_ELEVEN_KEY));
        QCOMPARE(server_.requests(Route::EdgeVoices).size(), 1);
    }

    void switching_to_elevenlabs_selects_carter() {
        // The reply writes his name in other case and with blanks around it.
        ReplyScript carter_case_blanks;
        carter_case_blanks.preset = QStringLiteral("carter_case_blanks");
        server_.script_replies(Route::ElevenVoices, {carter_case_blanks});
        auto overlay = make_overlay();
        QTest::keyClick(overlay->svc_dd, Qt::Key_Down); // as the user switches it
        QCOMPARE(overlay->svc_dd->currentText(), text(ELEVENLABS));
        QCOMPARE(overlay->current_service, text(ELEVENLABS));
        QCOMPARE(item_texts(*overlay->voice_dd), members(overlay->eleven_voices, "name"));
        QCOMPARE(item_data(*overlay->voice_dd), members(overlay->eleven_voices, "voice_id"));
        QCOMPARE(overlay->voice_dd->count(), standin::eleven_voices().size());
        QCOMPARE(overlay->voice_dd->currentData().toString(), text(CARTER_ID));
        QVERIFY(overlay->voice_dd->currentText() != text(CARTER)); // the reply's own spelling is shown
    }

    void switching_back_selects_the_default_again() {
        auto overlay = make_overlay();
        pick_another_voice(*overlay);
        QTest::keyClick(overlay->svc_dd, Qt::Key_Down);
        QCOMPARE(overlay->voice_dd->currentData().toString(), text(CARTER_ID));
        pick_another_voice(*overlay);
        QTest::keyClick(overlay->svc_dd, Qt::Key_Up);
        QCOMPARE(overlay->svc_dd->currentText(), text(AZURE));
        QCOMPARE(overlay->current_service, text(AZURE));
        QCOMPARE(item_texts(*overlay->voice_dd), edge_short_names());
        QCOMPARE(overlay->voice_dd->currentData().toString(), text(BRIAN));
        QTest::keyClick(overlay->svc_dd, Qt::Key_Down);
        QCOMPARE(overlay->voice_dd->currentData().toString(), text(CARTER_ID));
        // Switching the service fetches nothing: the catalogues change only at a refresh.
        QCOMPARE(server_.requests(Route::EdgeVoices).size(), 1);
        QCOMPARE(server_.requests(Route::ElevenVoices).size(), 1);
    }

    void a_failed_elevenlabs_fetch_leaves_its_list_empty() {
        auto overlay = make_overlay(QStringLiteral("sk_not_taken_3a9c"));
        QCOMPARE(overlay->eleven_voices, QJsonArray());
        const QStringList messages = log_.messages();
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(QStringLiteral("Fetching ElevenLabs voices failed: ")),
                 qPrintable(messages[0]));
        QVERIFY(!log_.text().contains(QStringLiteral("sk_not_taken_3a9c")));
        // The Edge side is untouched.
        QCOMPARE(overlay->voice_dd->currentData().toString(), text(BRIAN));
        overlay->svc_dd->setCurrentText(text(ELEVENLABS));
        QCOMPARE(overlay->current_service, text(ELEVENLABS));
        QCOMPARE(overlay->voice_dd->count(), 0);
        QCOMPARE(overlay->voice_dd->currentIndex(), -1);
    }

    // The overlay: refreshing after a change of keys.

    void restart_refreshes_both_catalogues_and_replaces_the_worker_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<bool>("key_taken");
        QTest::newRow("Azure shown, new key taken") << text(AZURE) << true;
        QTest::newRow("ElevenLabs shown, new key taken") << text(ELEVENLABS) << true;
        QTest::newRow("Azure shown, new key refused") << text(AZURE) << false;
        QTest::newRow("ElevenLabs shown, new key refused") << text(ELEVENLABS) << false;
    }
    void restart_refreshes_both_catalogues_and_replaces_the_worker() {
        QFETCH(QString, service);
        QFETCH(bool, key_taken);
        const QByteArray new_key("sk_rotated_key_61e0");
        auto overlay = make_overlay();
        overlay->svc_dd->setCurrentText(service);
        pick_another_voice(*overlay);
        const QPointer<speech_out::TTSWorker> old_worker = overlay->tts_worker.get();
        QVERIFY(old_worker && old_worker->isRunning());
        server_.clear_records();
        log_.mark();
        if (key_taken)
            server_.update_settings([&](standin::Settings& settings) { settings.eleven_key = new_key; });

        overlay->eleven_key = QString::fromLatin1(new_key); // as the settings dialog does
        overlay->restart_tts_worker();

        QCOMPARE(server_.requests(Route::EdgeVoices).size(), 1);
        const QList<standin::RecordedRequest> eleven_requests = server_.requests(Route::ElevenVoices);
        QCOMPARE(eleven_requests.size(), 1);
        QCOMPARE(eleven_requests[0].header("xi-api-key"), new_key);
        QCOMPARE(members(overlay->azure_voices, "ShortName"), edge_short_names());
        QCOMPARE(members(overlay->eleven_voices, "name"), key_taken ? eleven_names() : QStringList());
        QCOMPARE(log_.messages().size(), key_taken ? 0 : 1);

        // A new worker, built with the new key; the old one has ended and is gone.
        QVERIFY(old_worker.isNull());
        QVERIFY(overlay->tts_worker);
        QVERIFY(overlay->tts_worker->isRunning());
        QCOMPARE(overlay->tts_worker->eleven_key, QString::fromLatin1(new_key));

        // The list shows the same service with its default voice again.
        QCOMPARE(overlay->current_service, service);
        QCOMPARE(overlay->svc_dd->currentText(), service);
        if (service == text(AZURE)) {
            QCOMPARE(overlay->voice_dd->currentData().toString(), text(BRIAN));
        } else if (key_taken) {
            QCOMPARE(overlay->voice_dd->currentData().toString(), text(CARTER_ID));
        } else {
            QCOMPARE(overlay->voice_dd->count(), 0);
            QCOMPARE(overlay->voice_dd->currentIndex(), -1);
        }
    }

    void restart_picks_up_a_changed_edge_list() {
        auto overlay = make_overlay();
        ReplyScript fewer;
        fewer.body = QByteArray(
            R"([{"ShortName":"en-GB-RyanNeural"},{"ShortName":"en-AU-BrianMultilingualNeural2"}])");
        server_.script_replies(Route::EdgeVoices, {fewer});
        overlay->restart_tts_worker();
        QCOMPARE(item_texts(*overlay->voice_dd),
                 (QStringList{QStringLiteral("en-GB-RyanNeural"),
                              QStringLiteral("en-AU-BrianMultilingualNeural2")}));
        QCOMPARE(overlay->voice_dd->currentIndex(), 1);
    }

    void a_failing_edge_list_at_restart_changes_nothing_data() {
        QTest::addColumn<QString>("service");
        QTest::addColumn<QList<int>>("statuses"); // empty: the service cannot be reached
        QTest::newRow("HTTP 500, Azure shown") << text(AZURE) << QList<int>{500, 500};
        QTest::newRow("HTTP 500, ElevenLabs shown") << text(ELEVENLABS) << QList<int>{500, 500};
        QTest::newRow("refused twice (403)") << text(AZURE) << QList<int>{403, 403, 403};
        QTest::newRow("not reachable") << text(AZURE) << QList<int>();
    }
    void a_failing_edge_list_at_restart_changes_nothing() {
        QFETCH(QString, service);
        QFETCH(QList<int>, statuses);
        auto overlay = make_overlay();
        overlay->svc_dd->setCurrentText(service);
        pick_another_voice(*overlay);
        const Snapshot before = Snapshot::of(*overlay);
        const QPointer<speech_out::TTSWorker> old_worker = overlay->tts_worker.get();
        const QString old_key = overlay->eleven_key;

        // Were ElevenLabs asked, its catalogue would now change.
        ReplyScript no_carter;
        no_carter.preset = QStringLiteral("no_carter");
        server_.set_route_default(Route::ElevenVoices, no_carter);
        server_.script_statuses(Route::EdgeVoices, statuses);
        const ScopedEnv base("VANTRI_EDGE_TTS_BASE", statuses.isEmpty()
                                                         ? QByteArray(DEAD_BASE)
                                                         : server_.edge_tts_base().toEncoded());
        overlay->eleven_key = QStringLiteral("sk_rotated_key_61e0");

        bool raised = false;
        try {
            overlay->restart_tts_worker();
        } catch (const VantriError& error) {
            raised = true;
            QCOMPARE(error.kind(), QStringLiteral("EdgeVoiceListError"));
        }
        QVERIFY2(raised, "restart_tts_worker went on without the Edge voice list");

        const Snapshot after = Snapshot::of(*overlay);
        QCOMPARE(after.azure_voices, before.azure_voices);
        QCOMPARE(after.eleven_voices, before.eleven_voices);
        QCOMPARE(after.texts, before.texts);
        QCOMPARE(after.data, before.data);
        QCOMPARE(after.index, before.index); // the user's pick stays
        QCOMPARE(after.service, before.service);
        // The running worker goes on, with the key it was built with.
        QVERIFY(!old_worker.isNull());
        QCOMPARE(after.worker, before.worker);
        QVERIFY(overlay->tts_worker->isRunning());
        QCOMPARE(overlay->tts_worker->eleven_key, old_key);
    }
};

QTEST_MAIN(TestVoiceSelection)
#include "test_voice_selection.moc"
