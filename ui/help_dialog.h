#pragma once

#include <QAudioDevice>
#include <QDialog>
#include <QList>

#include <functional>

class QComboBox;
class QFormLayout;
class QPushButton;
class QTabWidget;

namespace vantri::ui {

class VoiceBotOverlay;

// The modal "Help & Settings" window. The overlay builds a new one on every press of its Help
// button, so each opening shows the state of that moment. The Settings tab chooses the audio
// output and overrides the Azure and ElevenLabs keys, or resets both to the demo keys; every change
// is stored and takes effect at once, and OK only closes the dialog. The Shortcuts tab lists the
// global hotkeys. The dialog works directly on the overlay's members and keeps no state of its own
// besides its widgets.
//
// Failures: building the output list shows "Unavailable (...)" in its place; applying or storing a
// chosen device logs "Output change failed: %s". A key change or a reset that cannot save the
// configuration, work out the keys or restart speech output lets the failure escape to the
// last-resort handler: the rest of that action is skipped, what was saved stays saved, and the
// dialog stays open.
class HelpDialog : public QDialog {
    Q_OBJECT
public:
    // The audio outputs the list offers, in their order.
    using OutputDevices = std::function<QList<QAudioDevice>()>;

    // Builds the dialog over the overlay, with the output list filled from outputs (Qt's list of
    // the system's outputs unless told otherwise). A stored output device name that matches an
    // entry other than the first is applied and stored again here, before the dialog is shown.
    explicit HelpDialog(VoiceBotOverlay& overlay, OutputDevices outputs = default_outputs());

    static OutputDevices default_outputs();

    // The widgets of the dialog (its children).
    QTabWidget* tabs = nullptr;
    QComboBox* output_dd = nullptr; // none when the list could not be built
    QPushButton* azure_btn = nullptr;
    QPushButton* eleven_btn = nullptr;
    QPushButton* ok_btn = nullptr;
    QPushButton* reset_btn = nullptr;

    // Applies the device of the output list's entry at index to the player and stores its name.
    void _on_output_change(int index);
    // Ask for a key override (masked, never showing the key in force), store it, or remove it when
    // the answer is blank, then put the keys in force into the overlay and restart speech output.
    // Cancel changes nothing. A new Azure key also restarts dictation when the microphone is on;
    // an ElevenLabs key leaves a running recognition alone.
    void _ask_azure_key();
    void _ask_eleven_key();
    // Removes both overrides, fetches the demo keys again with the overlay's token, puts the keys
    // in force into the overlay and restarts speech output. No prompt.
    void _reset_demo_keys();

private:
    void build_settings_tab(const OutputDevices& outputs);
    void build_shortcuts_tab();
    // The output row; gives the height the Settings tab's controls take.
    int add_output_row(QFormLayout& form, const OutputDevices& outputs);
    // The masked prompt; false when it was cancelled.
    bool ask_override(const char* title, const char* label, const char* member);
    // The keys in force, worked out afresh from the file and the overlay's demo keys.
    void take_effective_keys();
    // With the microphone on, the recognition worker running with the old Azure key is replaced by
    // one built with the key now in force, without the microphone going off; a new worker that
    // cannot start switches it off, as a failed start of dictation does.
    void restart_dictation_after_azure_key_change();

    VoiceBotOverlay& overlay_;
};

} // namespace vantri::ui
