#include "platform/speech/recognition_frames.h"

#include <QTest>

using namespace vantri::speech;

class TestRecognitionFrames : public QObject {
    Q_OBJECT
private slots:
    void wav_header_is_44_bytes() { QCOMPARE(wav_header().size(), 44); }
};

QTEST_GUILESS_MAIN(TestRecognitionFrames)
#include "tst_recognition_frames.moc"
