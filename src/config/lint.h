// Warnings about a configuration that reads well but is unlikely to mean what it says: keys
// that name no field, policy values that no policy has, TLS settings on a plain side, custom
// TLS entries without a colon, a listener on port 0, no tunnel at all. They change nothing of
// what runs, unless the file sets "strict": then they end the read.
#pragma once

#include "config/read_config.h"
#include "console/status.h"

namespace kavrik::config {

// Writes one warning to out for each finding: first the unknown keys in the order of the
// file, then "No tunnels are configured." for an empty or absent tunnel list, then tunnel by
// tunnel (counted from 0) its unknown policy values, its plain sides with TLS settings, the
// entries of its custom settings that have no colon (listen side first) and a listen port of
// 0. Meant for the configuration an administrator wrote, before credential loading normalises
// the policy values. Returns how many of the warnings "strict" counts: all but the port-0
// and the no-tunnel ones, which describe a configuration that does what it says.
int lintConfig(const LoadedConfig& loaded, console::Sink& out);

// lintConfig; then, when the file sets "strict" and a counted warning was written, the abort
// that ends the read: "Strict configuration: %d warnings." with exit code 2.
console::Fatal reviewConfig(const LoadedConfig& loaded, console::Sink& out);

}  // namespace kavrik::config
