#include "platform/edge/edge_token.h"

#include <QTest>

using namespace vantri::edge;
using namespace Qt::StringLiterals;

class TestEdgeToken : public QObject {
    Q_OBJECT
private slots:
    void vectors_data();
    void vectors();
    void v2_checkpoints();
    void version_strings();
    void version_from_text_data();
    void version_from_text();
};

void TestEdgeToken::vectors_data() {
    QTest::addColumn<qint64>("unix_seconds");
    QTest::addColumn<QByteArray>("ticks");
    QTest::addColumn<QByteArray>("v1");
    QTest::addColumn<QByteArray>("v2");
    QTest::newRow("2023-11-14") << qint64(1700000000) << QByteArray("133444734000000000")
                                << QByteArray(
                                       "42301B335578FEFDAE2637DED1ABD614505D432559EC08032B82048483726AFF")
                                << QByteArray(
                                       "2CD23A2CA0B2595A-"
                                       "F3C846C370E05F9CC83ACC5F995C5F5D87A4D0F14CE8936A0F902E64099E38A2");
    const QByteArray epoch_v1 = "7ECB79D14E3AA576D2D79E6D487A1388156D91E614B1BE11C64226A29BC8DD8C";
    const QByteArray epoch_v2 =
        "52BC7A17B50DFEC9-28C4394775C8751CD2F6859C030C06DB1489ACAB3B3A7651831FC26895177ED6";
    QTest::newRow("epoch") << qint64(0) << QByteArray("116444736000000000") << epoch_v1 << epoch_v2;
    QTest::newRow("end of first window")
        << qint64(299) << QByteArray("116444736000000000") << epoch_v1 << epoch_v2;
    QTest::newRow("second window") << qint64(300) << QByteArray("116444739000000000")
                                   << QByteArray(
                                          "ED93F5AAE06C01D88654A1831CAC424F7BE4878E9D5850F7F66DDCBDD7ED95B9")
                                   << QByteArray(
                                          "F7535A20A262E331-"
                                          "28675BF85C7106BBF20035A78FCB0B6890813EAD5C3B983EF3424931B720BABB");
    QTest::newRow("real capture") << qint64(1791888000) << QByteArray("134363616000000000")
                                  << QByteArray(
                                         "BAEFD8F174F09976888D18FCA9232CD4B7A7C815A7761A735832538CC5E90870")
                                  << QByteArray(
                                         "492D7694A183A45E-"
                                         "56E821F95D4579C5B7C7E33DC7303FF379EC36D510213555BBBB9EB17EF15876");
}

void TestEdgeToken::vectors() {
    QFETCH(qint64, unix_seconds);
    QFETCH(QByteArray, ticks);
    QFETCH(QByteArray, v1);
    QFETCH(QByteArray, v2);
    QCOMPARE(tick_string(unix_seconds), ticks);
    QCOMPARE(sec_ms_gec(TokenVersion::V1, unix_seconds), v1);
    QCOMPARE(sec_ms_gec(TokenVersion::V2, unix_seconds), v2);
}

void TestEdgeToken::v2_checkpoints() {
    const QByteArray message = QByteArray(V2_TOKEN_PREFIX) + tick_string(1700000000) + TRUSTED_CLIENT_TOKEN;
    QCOMPARE(message.size(), 107);
    const Cs64Inputs inputs = cs64_inputs(message);
    QCOMPARE(inputs.words.size(), 28);
    QCOMPARE(inputs.words.first(), 0x79706F43u);
    QCOMPARE(inputs.words.last(), 0u);
    QCOMPARE(inputs.a, 0xC346C8F3u);
    QCOMPARE(inputs.b, 0x9C5FE071u);
}

void TestEdgeToken::version_strings() {
    QCOMPARE(sec_ms_gec_version(TokenVersion::V1, u"143.0.3650.75"_s), QByteArray("1-143.0.3650.75"));
    QCOMPARE(sec_ms_gec_version(TokenVersion::V2, u"155.0.4283.45"_s), QByteArray("2-155.0.4283.45"));
    QCOMPARE(chromium_major_version(u"155.0.4283.45"_s), u"155"_s);
    QVERIFY(!chromium_full_version().isEmpty());
}

void TestEdgeToken::version_from_text_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("is_v1");
    QTest::newRow("v1") << u"v1"_s << true;
    QTest::newRow("V1") << u"V1"_s << true;
    QTest::newRow("v2") << u"v2"_s << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("other") << u"v3"_s << false;
}

void TestEdgeToken::version_from_text() {
    QFETCH(QString, text);
    QFETCH(bool, is_v1);
    QCOMPARE(token_version_from_text(text) == TokenVersion::V1, is_v1);
}

QTEST_APPLESS_MAIN(TestEdgeToken)
#include "tst_edge_token.moc"
