#pragma once

#include "config/keys.h"
#include "platform/keyboard_hook/keyboard_hook.h"
#include "speech_out/audio_file_registry.h"
#include "speech_out/audio_player.h"
#include "speech_out/request_queue.h"
#include "ui/chord_detector.h"

#include <QJsonArray>

#include <QRect>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

class QAudioDevice;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace vantri::speech_out {
class PlaybackQueue;
class TTSWorker;
} // namespace vantri::speech_out

namespace vantri::speech_in {
class AzureSTTWorker;
class DictationControl;
} // namespace vantri::speech_in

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
    speech_out::RequestQueue tts_queue;
    QString current_service;
    bool is_minimized = false;
    std::optional<QRect> normal_geometry;
    QJsonArray azure_voices;  // Edge voice records ("ShortName")
    QJsonArray eleven_voices; // ElevenLabs voice records ("name", "voice_id")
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
    speech_out::AudioPlayer* player = nullptr;
    speech_out::AudioOutput* audio_output = nullptr;

    // The synthesis worker in force; replaced whole when keys change.
    std::unique_ptr<speech_out::TTSWorker> tts_worker;

    void setup_ui();
    void _open_help();
    void setup_workers();
    void _start_tts_worker();
    void restart_tts_worker();
    void setup_hotkeys();
    void set_output_device(const QAudioDevice& device);
    void _populate_voices(const QString& svc);
    void on_restore();
    void on_speak();
    void _tick();
    void play_file(const QString& path);
    void _play_next();
    void _on_media_status(speech_out::AudioPlayer::MediaStatus status);
    void toggle_minimize();
    void _delayed_minimize();
    void toggle_service();
    // Dictation: the microphone button's toggled signal (also called directly with true after a
    // change of the Azure key), and every recognized phrase.
    void _on_mic_toggled(bool on);
    void _append(const QString& phrase);
    void next_voice();
    void prev_voice();

    // The key name as the chord counts it (see normalize_key_name).
    static QString _normalize(const std::optional<QString>& name);
    // The raw key hook's callback, on the hook's thread: the Ctrl+Alt chord.
    void on_key_event(const platform::KeyEvent& event);
    // The chord's state; written on the hook's thread once the hook runs.
    const ChordDetector& chord() const { return _chord; }

    // The playback queue's state: files waiting, and whether one is playing.
    const QStringList& play_queue() const;
    bool is_playing() const;
    // Audio file names in use, shared by the workers and the playback queue.
    speech_out::AudioFileRegistry& audio_files() { return audio_files_; }
    // The current recognition worker (while the microphone is on), or nullptr.
    speech_in::AzureSTTWorker* stt() const;
    speech_in::DictationControl& dictation() { return *dictation_; }

    // While the window is minimized, an upper band of it lets the mouse through (Windows); every
    // other native message, and all of them on X11, go to the standard handling.
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void stop_tts_worker();
    void refresh_catalogues_and_worker();
    QString chosen_voice() const;
    // Runs action on the GUI thread, through its event loop; returns at once. Dropped when the
    // window is destroyed before it runs.
    template <typename Action> bool hand_over(Action action);
    // Hook thread: the chord's toggle of the microphone button, handed to the GUI thread.
    void hand_over_mic_toggle();

    speech_out::AudioFileRegistry audio_files_;
    speech_out::PlaybackQueue* playback_ = nullptr;
    // The chord state, kept on the hook's thread.
    ChordDetector _chord;
    // Set once the window has been closed: from then on no hotkey acts.
    bool closed_ = false;
    // Stopped (its thread joined) first thing when the window is destroyed.
    std::unique_ptr<platform::KeyboardHook> keyboard_hook_;
    class Dictation;
    std::unique_ptr<Dictation> dictation_host_;
    std::unique_ptr<speech_in::DictationControl> dictation_;
};

} // namespace vantri::ui
