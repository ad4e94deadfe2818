#include "platform/edge/edge_clock.h"
#include "platform/edge/edge_text.h"
#include "platform/edge/edge_tts_client.h"
#include "platform/http/blocking_http.h"
#include "tools/standin/catalogues.h"
#include "tools/standin/mp3_synth.h"
#include "tools/standin/standin_server.h"

#include <QAudioDevice>
#include <QAudioOutput>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

using namespace vantri;
using namespace vantri::edge;
using namespace Qt::StringLiterals;
using standin::EdgeTurnFault;
using standin::ReplyScript;
using standin::Route;

Q_DECLARE_METATYPE(EdgeTurnFault)

namespace {

const QString VOICE = u"en-US-BrianMultilingualNeural"_s;
const QString RATE = u"+0%"_s;

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The number of MPEG audio frames the data is made of, back to back from its first byte to its
// last; -1 when anything else is in it.
int mp3_frame_count(const QByteArray& data) {
    static const int mpeg2_layer3_kbps[16] = {0,  8,  16, 24,  32,  40,  48,  56,
                                              64, 80, 96, 112, 128, 144, 160, 0};
    static const int mpeg2_rates[4] = {22050, 24000, 16000, 0};
    int frames = 0;
    qsizetype at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4)
            return -1;
        const auto* h = reinterpret_cast<const unsigned char*>(data.constData() + at);
        // Sync, MPEG-2, layer III.
        if (h[0] != 0xFF || (h[1] & 0xFE) != 0xF2)
            return -1;
        const int kbps = mpeg2_layer3_kbps[h[2] >> 4];
        const int rate = mpeg2_rates[(h[2] >> 2) & 3];
        if (kbps == 0 || rate == 0)
            return -1;
        at += 72 * kbps * 1000 / rate + ((h[2] >> 1) & 1);
        ++frames;
    }
    return at == data.size() ? frames : -1;
}

// What the stand-in makes of one turn's text.
QByteArray standin_mp3(const QByteArray& escaped_text) {
    const standin::EdgeVoice* voice = standin::find_edge_voice(VOICE);
    QString error;
    return standin::synthesize_mp3(QString::fromUtf8(escaped_text), voice->espeak_voice, standin::Mp3Format{},
                                   &error)
        .value_or(QByteArray());
}

ReplyScript status_script(int status, const standin::HeaderList& headers = {}) {
    ReplyScript script;
    script.status = status;
    script.headers = headers;
    return script;
}

QList<standin::RecordedMessage> messages_with_path(const QList<standin::RecordedMessage>& all,
                                                   const QByteArray& path) {
    QList<standin::RecordedMessage> found;
    for (const auto& message : all)
        if (message.path == path)
            found.append(message);
    return found;
}

} // namespace

class TestEdgeClient : public QObject {
    Q_OBJECT
private:
    standin::StandinServer server_;
    QTemporaryDir dir_;
    int files_ = 0;

    EdgeTtsClient client(EdgeTtsLimits limits = {}) const {
        return EdgeTtsClient(Endpoints::from_base(server_.edge_tts_base()), limits);
    }
    QString next_path() { return QDir(dir_.path()).filePath(u"tts_%1.mp3"_s.arg(++files_)); }

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void voice_list();
    void voice_list_corrects_clock_skew();
    void voice_list_failures_data();
    void voice_list_failures();

    void synthesis_gives_mp3();
    void synthesis_plays();
    void synthesis_corrects_clock_skew();
    void long_text_gives_two_turns_and_one_file();
    void failures_data();
    void failures();
    void invalid_rate_sends_nothing();
    void unreachable_service();
    void caller_runs_no_event_loop();
    void works_from_thread_without_event_loop();
};

void TestEdgeClient::initTestCase() {
    QVERIFY(dir_.isValid());
    QVERIFY2(server_.start_in_thread(), qPrintable(server_.error_text()));
}

void TestEdgeClient::init() {
    server_.state().reset();
    // Every check the real service might make.
    server_.update_settings([](standin::Settings& s) {
        s.check_connection_id = true;
        s.check_origin = true;
        s.check_user_agent = true;
        s.check_muid = true;
    });
    reset_clock_skew();
}

void TestEdgeClient::cleanupTestCase() {
    server_.stop();
    http::BlockingHttp::shutdown();
}

void TestEdgeClient::voice_list() {
    Failure failure;
    const auto voices = client().list_voices(&failure);
    QVERIFY2(voices, qPrintable(failure.message));
    // Whole records, in the service's order.
    QCOMPARE(*voices, QJsonDocument::fromJson(standin::edge_voice_list_json()).array());
    QVERIFY(!voices->isEmpty());
    QVERIFY(voices->first().toObject().contains(u"ShortName"_s));

    const auto requests = server_.requests(Route::EdgeVoices);
    QCOMPARE(requests.size(), 1);
    const QUrlQuery query(QString::fromLatin1(requests[0].query));
    QCOMPARE(query.queryItemValue(u"trustedclienttoken"_s), QString::fromLatin1(TRUSTED_CLIENT_TOKEN));
    QCOMPARE(requests[0].header("Accept-Encoding"), QByteArray("identity"));
    QVERIFY(requests[0].header("Cookie").startsWith("muid="));
}

void TestEdgeClient::voice_list_corrects_clock_skew() {
    server_.set_clock_skew(3600);
    Failure failure;
    const auto voices = client().list_voices(&failure);
    QVERIFY2(voices, qPrintable(failure.message));
    const auto requests = server_.requests(Route::EdgeVoices);
    QCOMPARE(requests.size(), 2);
    QCOMPARE(requests[0].status, 403);
    QCOMPARE(requests[1].status, 200);
    QVERIFY(qAbs(clock_skew_seconds() - 3600) <= 2);

    // The skew stays for the next call: no second refusal.
    server_.clear_records();
    QVERIFY(client().list_voices());
    QCOMPARE(server_.requests(Route::EdgeVoices).size(), 1);
}

void TestEdgeClient::voice_list_failures_data() {
    QTest::addColumn<QList<ReplyScript>>("replies");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("message");
    QTest::newRow("403 twice") << QList<ReplyScript>{status_script(403), status_script(403)} << 2
                               << u"even after correcting the clock"_s;
    QTest::newRow("403 without a usable Date")
        << QList<ReplyScript>{status_script(403, {{"Date", "yesterday"}})} << 1 << u"without a usable Date"_s;
    QTest::newRow("server error") << QList<ReplyScript>{status_script(500)} << 1 << u"HTTP 500"_s;
    ReplyScript object;
    object.body = "{\"voices\":[]}";
    QTest::newRow("not an array") << QList<ReplyScript>{object} << 1 << u"not a JSON array"_s;
    ReplyScript silent;
    silent.silent = true;
    QTest::newRow("no reply") << QList<ReplyScript>{silent} << 1 << u"Could not fetch the voice list"_s;
    ReplyScript trickle;
    trickle.piece_bytes = 1;
    trickle.chunk_delay_ms = 100;
    QTest::newRow("a byte every 100 ms")
        << QList<ReplyScript>{trickle} << 1 << u"timed out after 1 s with too little data"_s;
    ReplyScript huge;
    huge.pad_to_bytes = 50LL * 1024 * 1024;
    QTest::newRow("50 MB") << QList<ReplyScript>{huge} << 1 << u"the reply is larger than 8 MB"_s;
    ReplyScript endless;
    endless.endless = true;
    QTest::newRow("endless") << QList<ReplyScript>{endless} << 1 << u"the reply is larger than 8 MB"_s;
}

void TestEdgeClient::voice_list_failures() {
    QFETCH(QList<ReplyScript>, replies);
    QFETCH(int, requests);
    QFETCH(QString, message);
    server_.script_replies(Route::EdgeVoices, replies);
    Failure failure;
    QVERIFY(!client(EdgeTtsLimits{2000, 1000}).list_voices(&failure));
    QCOMPARE(failure.kind, u"EdgeTtsError"_s);
    QVERIFY2(failure.message.contains(message), qPrintable(failure.message));
    QVERIFY(!failure.message.contains(QLatin1String(TRUSTED_CLIENT_TOKEN)));
    QVERIFY(!failure.message.contains(u"Sec-MS-GEC"_s));
    QCOMPARE(server_.requests(Route::EdgeVoices).size(), requests);
}

void TestEdgeClient::synthesis_gives_mp3() {
    const QString path = next_path();
    Failure failure;
    QVERIFY2(client().synthesize(u"Hello there, Vantri speaking."_s, VOICE, u"-10%"_s, path, &failure),
             qPrintable(failure.message));
    const QByteArray audio = read_all(path);
    QCOMPARE(audio, standin_mp3("Hello there, Vantri speaking."));
    QVERIFY(mp3_frame_count(audio) > 10);
    QCOMPARE(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).filter(u"tts_%1"_s.arg(files_)).size(),
             1);

    // The frames the service saw: speech.config then ssml, with the long voice name and the rate.
    const auto messages = server_.edge_messages();
    QCOMPARE(messages.size(), 2);
    QCOMPARE(messages[0].path, QByteArray("speech.config"));
    QCOMPARE(messages[1].path, QByteArray("ssml"));
    QVERIFY(messages[0].note.isEmpty() && messages[1].note.isEmpty());
    static const QRegularExpression config_head(
        u"\\AX-Timestamp:[A-Z][a-z]{2} [A-Z][a-z]{2} \\d\\d \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\\+0000 "
        "\\(Coordinated Universal Time\\)\\r\\nContent-Type:application/json; charset=utf-8\\r\\n"
        "Path:speech.config\\r\\n\\r\\n\\{"_s);
    QVERIFY2(config_head.match(QString::fromUtf8(messages[0].data)).hasMatch(), messages[0].data.constData());
    static const QRegularExpression ssml_head(
        u"\\AX-RequestId:[0-9a-f]{32}\\r\\nContent-Type:application/ssml\\+xml\\r\\nX-Timestamp:.*\\)Z\\r\\n"
        "Path:ssml\\r\\n\\r\\n<speak "_s);
    QVERIFY2(ssml_head.match(QString::fromUtf8(messages[1].data)).hasMatch(), messages[1].data.constData());
    QVERIFY(messages[1].data.contains(
        "<voice name='Microsoft Server Speech Text to Speech Voice (en-US, BrianMultilingualNeural)'>"
        "<prosody pitch='+0Hz' rate='-10%' volume='+0%'>Hello there, Vantri speaking.</prosody>"));

    const auto upgrade = server_.requests(Route::EdgeSynthesis);
    QCOMPARE(upgrade.size(), 1);
    QCOMPARE(upgrade[0].status, 101);
    QCOMPARE(upgrade[0].header("Origin"), QByteArray(ORIGIN));
}

void TestEdgeClient::synthesis_plays() {
    const QString path = next_path();
    QVERIFY(client().synthesize(u"Testing one two three."_s, VOICE, RATE, path));
    if (QMediaDevices::audioOutputs().isEmpty())
        QSKIP("No audio output here (no sound server)");
    QMediaPlayer player;
    QAudioOutput output;
    player.setAudioOutput(&output);
    bool loaded = false;
    connect(&player, &QMediaPlayer::mediaStatusChanged, this, [&](QMediaPlayer::MediaStatus status) {
        if (status == QMediaPlayer::LoadedMedia)
            loaded = true;
    });
    player.setSource(QUrl::fromLocalFile(path));
    QTRY_VERIFY_WITH_TIMEOUT(loaded, 10000);
    QVERIFY(player.error() == QMediaPlayer::NoError);
    player.play();
    QTRY_COMPARE_WITH_TIMEOUT(player.mediaStatus(), QMediaPlayer::EndOfMedia, 20000);
    QVERIFY2(player.error() == QMediaPlayer::NoError, qPrintable(player.errorString()));
}

void TestEdgeClient::synthesis_corrects_clock_skew() {
    server_.set_clock_skew(-1800);
    const QString path = next_path();
    Failure failure;
    QVERIFY2(client().synthesize(u"Clock check."_s, VOICE, RATE, path, &failure),
             qPrintable(failure.message));
    QCOMPARE(read_all(path), standin_mp3("Clock check."));
    const auto upgrades = server_.requests(Route::EdgeSynthesis);
    QCOMPARE(upgrades.size(), 2);
    QCOMPARE(upgrades[0].status, 403);
    QCOMPARE(upgrades[1].status, 101);
    QVERIFY(qAbs(clock_skew_seconds() + 1800) <= 2);
    // A new connection and a fresh token for the retry.
    const QUrlQuery first(QString::fromLatin1(upgrades[0].query));
    const QUrlQuery second(QString::fromLatin1(upgrades[1].query));
    QVERIFY(first.queryItemValue(u"ConnectionId"_s) != second.queryItemValue(u"ConnectionId"_s));
    QVERIFY(first.queryItemValue(u"Sec-MS-GEC"_s) != second.queryItemValue(u"Sec-MS-GEC"_s));
}

void TestEdgeClient::long_text_gives_two_turns_and_one_file() {
    QString text;
    for (int i = 0; text.toUtf8().size() < 5000; ++i)
        text += u"Sentence number %1 is here. "_s.arg(i);
    text = QString::fromUtf8(text.toUtf8().left(5000));
    QCOMPARE(text.toUtf8().size(), 5000);
    const QList<QByteArray> pieces = turn_texts(text);
    QCOMPARE(pieces.size(), 2);

    const QString path = next_path();
    Failure failure;
    QVERIFY2(client().synthesize(text, VOICE, RATE, path, &failure), qPrintable(failure.message));
    // Both turns' audio, in order, in the one file.
    QCOMPARE(read_all(path), standin_mp3(pieces[0]) + standin_mp3(pieces[1]));
    QVERIFY(mp3_frame_count(read_all(path)) > 0);

    // One connection per turn, each with its own ConnectionId.
    const auto upgrades = server_.requests(Route::EdgeSynthesis);
    QCOMPARE(upgrades.size(), 2);
    QVERIFY(QUrlQuery(QString::fromLatin1(upgrades[0].query)).queryItemValue(u"ConnectionId"_s) !=
            QUrlQuery(QString::fromLatin1(upgrades[1].query)).queryItemValue(u"ConnectionId"_s));
    const auto ssml = messages_with_path(server_.edge_messages(), "ssml");
    QCOMPARE(ssml.size(), 2);
    QVERIFY(ssml[0].connection_id != ssml[1].connection_id);
    QVERIFY(ssml[0].data.contains(pieces[0]) && ssml[1].data.contains(pieces[1]));
}

void TestEdgeClient::failures_data() {
    QTest::addColumn<QList<EdgeTurnFault>>("turns");
    QTest::addColumn<QList<ReplyScript>>("upgrades");
    QTest::addColumn<QString>("voice");
    QTest::addColumn<QString>("message");
    using F = EdgeTurnFault;
    using T = QList<EdgeTurnFault>;
    using U = QList<ReplyScript>;
    const QString no_audio = QString::fromLatin1(NO_AUDIO_MESSAGE);
    QTest::newRow("no audio") << T{F::NoAudio} << U{} << VOICE << no_audio;
    QTest::newRow("voice not listed") << T{} << U{} << u"xx-XX-NobodyNeural"_s << no_audio;
    QTest::newRow("close before any frame") << T{F::CloseBeforeAnyFrame} << U{} << VOICE << no_audio;
    QTest::newRow("close before turn.end")
        << T{F::CloseBeforeTurnEnd} << U{} << VOICE << u"closed before the turn ended"_s;
    QTest::newRow("short binary frame") << T{F::ShortBinaryFrame} << U{} << VOICE << u"header length"_s;
    QTest::newRow("header length too big")
        << T{F::HeaderLengthTooBig} << U{} << VOICE << u"exceeds the frame"_s;
    QTest::newRow("wrong path") << T{F::WrongPath} << U{} << VOICE << u"path is not audio"_s;
    QTest::newRow("wrong content type")
        << T{F::WrongContentType} << U{} << VOICE << u"unexpected Content-Type"_s;
    QTest::newRow("empty audio/mpeg") << T{F::EmptyAudioMpeg} << U{} << VOICE << u"without audio data"_s;
    QTest::newRow("data without content type")
        << T{F::DataWithoutContentType} << U{} << VOICE << u"data but no Content-Type"_s;
    QTest::newRow("unknown text path") << T{F::UnknownTextPath} << U{} << VOICE << u"unknown kind"_s;
    QTest::newRow("not a WebSocket frame") << T{F::GarbageFrame} << U{} << VOICE << u"reserved bits"_s;
    QTest::newRow("silence") << T{F::Silence} << U{} << VOICE << u"sent nothing for 1 s"_s;
    QTest::newRow("silence after audio")
        << T{F::SilenceAfterAudio} << U{} << VOICE << u"sent nothing for 1 s"_s;
    // The first byte comes a second after the audio is made: the wait must be longer than that.
    QTest::newRow("a byte a second") << T{F::Trickle} << U{} << VOICE << u"sent no whole message for 5 s"_s;
    QTest::newRow("reset mid-frame") << T{F::ResetMidFrame} << U{} << VOICE
                                     << u"closed before the turn ended"_s;
    QTest::newRow("50 MB of audio") << T{F::HugeAudio} << U{} << VOICE << u"more than 16 MB of audio"_s;
    QTest::newRow("endless audio") << T{F::EndlessAudio} << U{} << VOICE << u"more than 16 MB of audio"_s;
    QTest::newRow("second turn fails") << T{F::None, F::NoAudio} << U{} << VOICE << no_audio;
    QTest::newRow("403 twice") << T{} << U{status_script(403), status_script(403)} << VOICE
                               << u"even after correcting the clock"_s;
    QTest::newRow("403 without a usable Date")
        << T{} << U{status_script(403, {{"Date", "Tuesday"}})} << VOICE << u"without a usable Date"_s;
    QTest::newRow("upgrade refused") << T{} << U{status_script(500)} << VOICE << u"HTTP 500"_s;
}

void TestEdgeClient::failures() {
    QFETCH(QList<EdgeTurnFault>, turns);
    QFETCH(QList<ReplyScript>, upgrades);
    QFETCH(QString, voice);
    QFETCH(QString, message);
    server_.script_edge_turns(turns);
    server_.script_replies(Route::EdgeSynthesis, upgrades);
    // Two turns when the second one is to fail: a short one, then one that needs no audio made.
    QString text = u"This should not be heard."_s;
    if (turns.size() == 2)
        text = u"First turn.\n"_s + QString(4090, u'b');
    // Silence is to be noticed quickly; elsewhere the stand-in may take its time making audio.
    const bool silence =
        turns.contains(EdgeTurnFault::Silence) || turns.contains(EdgeTurnFault::SilenceAfterAudio);
    const bool trickle = turns.contains(EdgeTurnFault::Trickle);
    const EdgeTtsLimits limits{5000, silence ? 1000 : trickle ? 5000 : 15000};

    const QString path = next_path();
    QFile stale(path);
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("an older file");
    stale.close();

    Failure failure;
    QVERIFY(!client(limits).synthesize(text, voice, RATE, path, &failure));
    QCOMPARE(failure.kind, u"EdgeTtsError"_s);
    QVERIFY2(failure.message.contains(message), qPrintable(failure.message));
    QVERIFY(!failure.message.contains(QLatin1String(TRUSTED_CLIENT_TOKEN)));
    QVERIFY(!failure.message.contains(u"Sec-MS-GEC"_s));
    if (turns.size() == 2)
        QCOMPARE(messages_with_path(server_.edge_messages(), "ssml").size(), 2);
    // Nothing at the path, and no leftover beside it.
    QVERIFY(!QFile::exists(path));
    QCOMPARE(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden).filter(u"tts_%1."_s.arg(files_)).size(),
             0);
}

void TestEdgeClient::invalid_rate_sends_nothing() {
    const QString path = next_path();
    Failure failure;
    QVERIFY(!client().synthesize(u"Hello"_s, VOICE, u"0%"_s, path, &failure));
    QCOMPARE(failure.kind, u"EdgeTtsError"_s);
    QVERIFY2(failure.message.contains(u"'0%'"_s), qPrintable(failure.message));
    QVERIFY(!QFile::exists(path));
    QVERIFY(server_.requests().isEmpty());

    QVERIFY(!client().synthesize(u" \n\t"_s, VOICE, RATE, path, &failure));
    QVERIFY(server_.requests().isEmpty());
}

void TestEdgeClient::unreachable_service() {
    // A port that nothing listens on.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    const EdgeTtsClient edge(Endpoints::from_base(QUrl(u"http://127.0.0.1:%1"_s.arg(port))),
                             EdgeTtsLimits{2000, 1000});
    Failure failure;
    QVERIFY(!edge.list_voices(&failure));
    QVERIFY2(failure.message.startsWith(u"Could not fetch the voice list"_s), qPrintable(failure.message));
    const QString path = next_path();
    QVERIFY(!edge.synthesize(u"Anyone there?"_s, VOICE, RATE, path, &failure));
    QVERIFY2(failure.message.startsWith(u"Could not connect to the service"_s), qPrintable(failure.message));
    QVERIFY(!failure.message.contains(QLatin1String(TRUSTED_CLIENT_TOKEN)));
    QVERIFY(!QFile::exists(path));
}

void TestEdgeClient::caller_runs_no_event_loop() {
    // An event posted to the calling thread must still be waiting when the call returns.
    bool ran = false;
    QTimer::singleShot(0, this, [&ran] { ran = true; });
    const QString path = next_path();
    QVERIFY(client().synthesize(u"No loop here."_s, VOICE, RATE, path));
    QVERIFY(client().list_voices());
    QVERIFY(!ran);
    QTRY_VERIFY(ran);
}

void TestEdgeClient::works_from_thread_without_event_loop() {
    const QString path = next_path();
    bool ok = false;
    const EdgeTtsClient edge = client();
    std::unique_ptr<QThread> worker(
        QThread::create([&] { ok = edge.synthesize(u"From a worker."_s, VOICE, RATE, path); }));
    worker->start();
    QVERIFY(worker->wait(30000));
    QVERIFY(ok);
    QCOMPARE(read_all(path), standin_mp3("From a worker."));
}

QTEST_GUILESS_MAIN(TestEdgeClient)
#include "tst_edge_client.moc"
