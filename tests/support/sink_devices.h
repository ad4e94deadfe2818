#pragma once

#include <QAudioDevice>
#include <QMediaDevices>
#include <QString>

// The test sound server's outputs as Qt Multimedia sees them. Header only: the support library
// links no multimedia, the suites that include this do.
namespace vantri::test {

inline constexpr char SPEAKERS_DESCRIPTION[] = "Vantri Test Speakers";
inline constexpr char HEADSET_DESCRIPTION[] = "Vantri Test Headset";

// The output whose description is exactly description; a null device when there is none.
inline QAudioDevice output_device(const QString& description) {
    for (const QAudioDevice& device : QMediaDevices::audioOutputs())
        if (device.description() == description)
            return device;
    return QAudioDevice();
}

inline QAudioDevice output_device(const char* description) {
    return output_device(QString::fromUtf8(description));
}

} // namespace vantri::test
