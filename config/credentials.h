#pragma once

#include "config/keys.h"

#include <QString>

// The service credentials: the user's access token, the demo keys fetched with it from the key
// service, and the keys in force once the overrides of the configuration file are applied.
// GUI thread only, like every load and save of the configuration. No log line of these
// operations ever holds the token or a key.
namespace vantri::config {

// Longest wait for the key service's connection, and again for each piece of its reply.
inline constexpr int KEY_SERVICE_TIMEOUT_MS = 5000;
// A piece of the reply, for that wait: less in 5 s is a trickle, and times out as a stall would.
inline constexpr qint64 KEY_SERVICE_MIN_PROGRESS_BYTES = 1024;
// The reply is a few short keys; a longer one is no key record, and is never held in memory.
inline constexpr qint64 KEY_SERVICE_MAX_REPLY_BYTES = 1024 * 1024;

// The access token, trimmed: the stored member "token" when it holds more than white space
// (nothing is asked or stored then; a token pasted in by hand is protected by load_config, as it
// stands), else what the user types into a modal prompt with no parent.
// A confirmed, non-blank answer is stored (protected) and returned; a cancelled or blank answer
// gives the empty text, writes nothing and logs nothing. Needs the application object; the
// prompt runs its own local event loop and waits without a time limit.
// A failure to save the answer is not caught: save_config's VantriError escapes to the caller.
QString load_or_prompt_token();

// The demo keys: one GET to the key service (services::key_service_url()) with the token as a
// bearer token, the reply's member "keys" taken whole. Never fails: no token, an unusable reply
// or any failure gives the empty record, with one ERROR line (none for a reply whose "keys" is
// missing or empty). Blocks the calling thread for the whole exchange; no retry.
CloudKeys fetch_api_keys(const QString& token);

// The keys in force, computed afresh from the configuration file: an override member when
// present (even empty), else the record's member, else the default ("eastus" for the region).
// Nothing is trimmed. Never fails; a missing or unreadable file means no overrides.
EffectiveKeys get_effective_keys(const CloudKeys& cloud_keys);

} // namespace vantri::config
