#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The configuration file: one small JSON object per user, ~/.vantri_config.json.
//
// Nobody holds a configuration object from one operation to the next: a reader loads the file
// afresh; a writer loads it, changes its own members and saves the whole object. Members are kept
// in file order (a new member goes to the end), so members the program does not know, and values
// of any JSON kind set by a hand edit, survive every save.
namespace vantri::config {

using ConfigObject = nlohmann::ordered_json;

// The members the program reads or writes.
inline constexpr char TOKEN[] = "token";
inline constexpr char AZURE_OVERRIDE[] = "azure_override";
inline constexpr char ELEVEN_OVERRIDE[] = "eleven_override";
inline constexpr char AZURE_REGION_OVERRIDE[] = "azure_region_override";
inline constexpr char OUTPUT_DEVICE_NAME[] = "output_device_name";
inline constexpr char INPUT_DEVICE_NAME[] = "input_device_name";

// Where the file lives. Start-up fixes it to ~/.vantri_config.json (the default until then);
// tests point it elsewhere. GUI thread only, like every load and save.
void set_config_path(const QString& path);
QString config_path();

// Objects and arrays nested deeper than this (the top-level object is the first level): a file
// nested deeper counts as unreadable.
inline constexpr int MAX_NESTING = 512;
// Whether JSON text nests objects and arrays deeper than MAX_NESTING. Exact for valid JSON; any
// other text fails to parse anyway.
bool nested_too_deep(const QByteArray& json);

// The configuration object in the file, with the secret members ("token", "azure_override",
// "eleven_override") in plain form, whether the file holds them protected or plain. Never fails:
// a missing, unreadable or unparseable file, one nested deeper than MAX_NESTING, or one whose top
// level is not an object, gives the empty object without a log line. A secret that cannot be
// unprotected (another account's file, a lost key) is left out, with one WARNING naming the member.
// A plain secret in the file (a hand edit; not a blank one) is protected at once: the file is saved
// as save_config would write it, with only the plain secrets sealed and everything else as it
// stood, mode 0600. When that fails (no key to seal with, the file cannot be written) the values
// are still given, the file is made readable by the user alone, and one WARNING (never a value)
// says why; the next read tries again.
ConfigObject load_config();

// Replaces the whole file with the object in the format of format_config, the secret members
// protected. Creates the directory that holds the file when missing. The file is replaced whole
// or not at all, and created readable by the user alone. An existing file that cannot be read as
// a configuration is first kept beside the new one as <path>.unreadable, also readable by the user
// alone (one WARNING line).
// Throws VantriError of kind "ConfigWriteError" (the message names the path, never a value) when
// the directory cannot be created, a secret cannot be protected, or the file cannot be written.
void save_config(const ConfigObject& config);

// The exact bytes save_config writes for an object (secrets as given): ASCII only, two blanks per
// level of nesting, CR LF after every line but the last, "{}" for an empty object.
QByteArray format_config(const ConfigObject& config);

// The text of a member; nothing when the member is missing or holds a value that is not text
// (which still survives every save).
std::optional<QString> text_member(const ConfigObject& config, const char* name);

// Sets a member to a text: a new member goes to the end, an existing one keeps its place.
void set_text_member(ConfigObject& config, const char* name, const QString& value);

} // namespace vantri::config
