#pragma once

#include <QString>

// Where the program keeps its files. Fixed once at start-up.
namespace vantri::paths {

// The log directory. Windows: %LOCALAPPDATA%\Vantri\logs, else <temp>\Vantri\logs.
// Linux: $LOCALAPPDATA/Vantri/logs when set, else $XDG_STATE_HOME (~/.local/state)/Vantri/logs.
QString log_dir();

// The directory of the temporary audio files. Windows: <temp>\Vantri. Linux: $XDG_RUNTIME_DIR/Vantri
// (private to the user), else a folder of the temporary directory owned by the user alone.
QString temp_dir();

// Creates the temporary audio directory if needed. Returns the directory to use: temp_dir(), or
// on Linux, when that path is a link or belongs to someone else, a fresh private directory instead.
// Failures are silent; the synthesis reports them when it writes.
QString prepare_temp_dir();

// At the end of the program: removes a fresh private directory that prepare_temp_dir handed out
// instead of temp_dir(), with what is left in it, since no later run would ever find it again.
// The usual directory is left alone.
void release_temp_dir(const QString& prepared);

// ~/.vantri_config.json, the home directory expanded.
QString config_path();

// The directory that holds the program's packaged files (the icon): the executable's directory.
QString resource_dir();

} // namespace vantri::paths
