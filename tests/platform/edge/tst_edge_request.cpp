#include "platform/edge/edge_clock.h"
#include "platform/edge/edge_request.h"
#include "platform/edge/edge_tts_client.h"

#include <QRegularExpression>
#include <QTest>
#include <QUrlQuery>

using namespace vantri::edge;
using namespace Qt::StringLiterals;

namespace {

QByteArray header(const vantri::http::Headers& headers, const QByteArray& name) {
    for (const auto& h : headers)
        if (h.first == name)
            return h.second;
    return {};
}

const Credentials KNOWN{TokenVersion::V2, u"155.0.4283.45"_s, 1700000000};

} // namespace

class TestEdgeRequest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { reset_clock_skew(); }
    void endpoints_data();
    void endpoints();
    void voice_list_address();
    void synthesis_address();
    void headers();
    void ids();
    void http_date_data();
    void http_date();
    void skew_is_cumulative();
};

void TestEdgeRequest::endpoints_data() {
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("voice_list");
    QTest::addColumn<QString>("synthesis");
    QTest::newRow("real host")
        << u"https://speech.platform.bing.com"_s
        << u"https://speech.platform.bing.com/consumer/speech/synthesize/readaloud/voices/list"_s
        << u"wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1"_s;
    QTest::newRow("stand-in") << u"http://127.0.0.1:8123"_s
                              << u"http://127.0.0.1:8123/consumer/speech/synthesize/readaloud/voices/list"_s
                              << u"ws://127.0.0.1:8123/consumer/speech/synthesize/readaloud/edge/v1"_s;
    QTest::newRow("path and query dropped")
        << u"http://localhost:9/x/y?z=1"_s
        << u"http://localhost:9/consumer/speech/synthesize/readaloud/voices/list"_s
        << u"ws://localhost:9/consumer/speech/synthesize/readaloud/edge/v1"_s;
}

void TestEdgeRequest::endpoints() {
    QFETCH(QString, base);
    QFETCH(QString, voice_list);
    QFETCH(QString, synthesis);
    const Endpoints endpoints = Endpoints::from_base(QUrl(base));
    QCOMPARE(endpoints.voice_list.toString(), voice_list);
    QCOMPARE(endpoints.synthesis.toString(), synthesis);
}

void TestEdgeRequest::voice_list_address() {
    const QUrl url = voice_list_url(QUrl(u"https://speech.platform.bing.com/x"_s), KNOWN);
    QCOMPARE(url.query(QUrl::FullyEncoded),
             u"trustedclienttoken=6A5AA1D4EAFF4E9FB37E23D68491D6F4"
             "&Sec-MS-GEC=2CD23A2CA0B2595A-F3C846C370E05F9CC83ACC5F995C5F5D87A4D0F14CE8936A0F902E64099E38A2"
             "&Sec-MS-GEC-Version=2-155.0.4283.45"_s);
    QCOMPARE(url.path(), u"/x"_s);
}

void TestEdgeRequest::synthesis_address() {
    const Credentials v1{TokenVersion::V1, u"143.0.3650.75"_s, 1700000000};
    const QUrl url = synthesis_url(QUrl(u"wss://h/p"_s), "0123456789abcdef0123456789abcdef", v1);
    QCOMPARE(
        url.query(QUrl::FullyEncoded),
        u"TrustedClientToken=6A5AA1D4EAFF4E9FB37E23D68491D6F4&ConnectionId=0123456789abcdef0123456789abcdef"
        "&Sec-MS-GEC=42301B335578FEFDAE2637DED1ABD614505D432559EC08032B82048483726AFF"
        "&Sec-MS-GEC-Version=1-143.0.3650.75"_s);
}

void TestEdgeRequest::headers() {
    const QByteArray muid = "0123456789ABCDEF0123456789ABCDEF";
    const QByteArray ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                          "Chrome/155.0.0.0 Safari/537.36 Edg/155.0.0.0";
    const auto list = voice_list_headers(u"155.0.4283.45"_s, muid);
    QCOMPARE(header(list, "User-Agent"), ua);
    QCOMPARE(header(list, "Sec-CH-UA"), QByteArray("\" Not;A Brand\";v=\"99\", \"Microsoft Edge\";v=\"155\", "
                                                   "\"Chromium\";v=\"155\""));
    QCOMPARE(header(list, "Accept-Encoding"), QByteArray("identity"));
    QCOMPARE(header(list, "Cookie"), "muid=" + muid + ";");
    QCOMPARE(header(list, "Origin"), QByteArray("chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"));
    const auto upgrade = handshake_headers(u"155.0.4283.45"_s, muid);
    QCOMPARE(header(upgrade, "Origin"), QByteArray("chrome-extension://jdiccldimpdaibmpdkjnbmckianbfold"));
    QCOMPARE(header(upgrade, "User-Agent"), ua);
    QCOMPARE(header(upgrade, "Pragma"), QByteArray("no-cache"));
    QCOMPARE(header(upgrade, "Cache-Control"), QByteArray("no-cache"));
    QCOMPARE(header(upgrade, "Cookie"), "muid=" + muid + ";");
}

void TestEdgeRequest::ids() {
    static const QRegularExpression upper_hex(u"\\A[0-9A-F]{32}\\z"_s);
    static const QRegularExpression v4(u"\\A[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\z"_s);
    const QByteArray muid = random_muid();
    QVERIFY2(upper_hex.match(QString::fromLatin1(muid)).hasMatch(), muid.constData());
    QVERIFY(random_muid() != muid);
    const QByteArray id = random_id();
    QVERIFY2(v4.match(QString::fromLatin1(id)).hasMatch(), id.constData());
    QVERIFY(random_id() != id);
}

void TestEdgeRequest::http_date_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("expected"); // -1: not a date
    QTest::newRow("rfc 1123") << QByteArray("Tue, 14 Nov 2023 22:13:20 GMT") << qint64(1700000000);
    QTest::newRow("blanks around") << QByteArray("  Tue, 14 Nov 2023 22:13:20 GMT ") << qint64(1700000000);
    QTest::newRow("epoch") << QByteArray("Thu, 01 Jan 1970 00:00:00 GMT") << qint64(0);
    QTest::newRow("empty") << QByteArray() << qint64(-1);
    QTest::newRow("no zone") << QByteArray("Tue, 14 Nov 2023 22:13:20") << qint64(-1);
    QTest::newRow("other zone") << QByteArray("Tue, 14 Nov 2023 22:13:20 +0100") << qint64(-1);
    QTest::newRow("bad month") << QByteArray("Tue, 14 Nob 2023 22:13:20 GMT") << qint64(-1);
    QTest::newRow("bad day") << QByteArray("Tue, 31 Nov 2023 22:13:20 GMT") << qint64(-1);
    QTest::newRow("bad time") << QByteArray("Tue, 14 Nov 2023 25:13:20 GMT") << qint64(-1);
    QTest::newRow("iso") << QByteArray("2023-11-14T22:13:20Z") << qint64(-1);
    QTest::newRow("garbage") << QByteArray("soon") << qint64(-1);
}

void TestEdgeRequest::http_date() {
    QFETCH(QByteArray, text);
    QFETCH(qint64, expected);
    const auto parsed = parse_http_date(text);
    QCOMPARE(parsed.value_or(-1), expected);
}

void TestEdgeRequest::skew_is_cumulative() {
    QCOMPARE(clock_skew_seconds(), qint64(0));
    // Server 100 s ahead of our clock.
    QCOMPARE(correct_clock_skew(1100, 1000), qint64(100));
    // Later the server is 250 s ahead: the skew moves to 250, not 100 + 250.
    QCOMPARE(correct_clock_skew(2250, 2000), qint64(250));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QVERIFY(qAbs(corrected_unix_now() - (now + 250)) <= 2);
    // The token follows the corrected clock.
    QCOMPARE(Credentials::current().unix_seconds / 10, corrected_unix_now() / 10);
}

QTEST_APPLESS_MAIN(TestEdgeRequest)
#include "tst_edge_request.moc"
