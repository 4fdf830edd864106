#pragma once
// The installation's machine identifier, kept in <root>/machine-id. Log
// lines carry the target velmora_daemon::machine_id. Safe from several
// threads, though two first calls at once may each create an identifier
// (the later write wins).
#include <string>

namespace velmora::daemon::background {

// The trimmed, non-empty content of <root>/machine-id; else a new random
// version-4 UUID written there (followed by a line feed, in place). Never
// fails: when there is no base directory, or it or the file cannot be
// made, it logs a warning and returns ephemeral_machine_id().
[[nodiscard]] std::string load_or_create_machine_id();

// "ephemeral-" followed by COMPUTERNAME, else HOSTNAME (each when set and
// valid UTF-8, even empty), else "unknown". Never stored.
[[nodiscard]] std::string ephemeral_machine_id();

}  // namespace velmora::daemon::background
