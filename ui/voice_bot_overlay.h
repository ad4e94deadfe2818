#pragma once

#include "config/keys.h"

#include <QRect>
#include <QString>
#include <QWidget>

#include <optional>

class QAudioOutput;
class QComboBox;
class QLabel;
class QLineEdit;
class QMediaPlayer;
class QPushButton;
class QTimer;

namespace vantri::ui {

// The program's one main window: a small always-on-top overlay, and the object that owns
// everything living longer than one action (queues, workers, player, keys).
class VoiceBotOverlay : public QWidget {
    Q_OBJECT
public:
    VoiceBotOverlay(config::CloudKeys cloud_keys, config::EffectiveKeys keys, QString tmpl,
                    QString auth_token);
    ~VoiceBotOverlay() override;

    // Keys and start-up values.
    config::CloudKeys cloud_keys;
    QString azure_key;
    QString azure_region;
    QString eleven_key;
    QString output_tmpl;
    QString auth_token;
    QString input_device_name;
    QString output_device_name;

    QString last_text;
    QString current_service;
    bool is_minimized = false;
    std::optional<QRect> normal_geometry;
    QStringList play_queue;
    bool is_playing = false;
    QString default_azure_voice;
    QString default_eleven_name;
    QString _full;
    int _idx = 0;

    // Widgets and objects of the window (children of it).
    QComboBox* svc_dd = nullptr;
    QComboBox* voice_dd = nullptr;
    QPushButton* auto_btn = nullptr;
    QPushButton* help_btn = nullptr;
    QLabel* display = nullptr;
    QTimer* _ticker = nullptr;
    QPushButton* mic_btn = nullptr;
    QLineEdit* input = nullptr;
    QPushButton* speak_btn = nullptr;
    QPushButton* restore_btn = nullptr;
    QMediaPlayer* player = nullptr;
    QAudioOutput* audio_output = nullptr;

    void setup_ui();
    void _open_help();
};

} // namespace vantri::ui
