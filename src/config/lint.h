// Warnings about a configuration that reads well but is unlikely to mean what it says: keys
// that name no field, policy values that no policy has, TLS settings on a plain side, a
// listener on port 0. They change nothing of what runs.
#pragma once

#include "config/read_config.h"
#include "console/status.h"

namespace kavrik::config {

// Writes one warning to out for each finding: first the unknown keys in the order of the
// file, then tunnel by tunnel (counted from 0) its unknown policy values, its plain sides
// with TLS settings and a listen port of 0. Meant for the configuration an administrator
// wrote, before credential loading normalises the policy values.
void lintConfig(const LoadedConfig& loaded, console::Sink& out);

}  // namespace kavrik::config
