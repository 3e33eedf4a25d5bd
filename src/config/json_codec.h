// The JSON form of the configuration records, both ways.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"
#include "util/error.h"

namespace kavrik::config {

// Which records a JSON text is decoded into or encoded from: the full records, or the
// display view, which lacks the loaded fields ("cert_pem", "key_pem", "ca_pem").
enum class View { Full, Display };

// Decodes a JSON text into cfg; on failure cfg is left as it was. Keys match exactly, else
// without regard to letter case; unknown keys are ignored; an absent key or null leaves the
// field as it was, except that null makes a list absent; a later duplicate wins.
// With unknownKeys, a successful decode also lists the place of every key that matched no
// field ("tunnels[0].listne"), once each, in the order of the text; what such a key's value
// holds is not looked at.
// With namePlace, a syntax error names its place by what namePlace gives for the byte offset
// of text at which the parser stopped ("line 4, column 9 of file /etc/kavrik/config.json"),
// in place of the parser's own line and column; none keeps the parser's.
using PlaceNamer = std::function<std::optional<std::string>(size_t offset)>;
Status decodeJson(std::string_view text, Config& cfg, View view = View::Full,
                  std::vector<std::string>* unknownKeys = nullptr,
                  const PlaceNamer& namePlace = {});

// Encodes cfg as indented JSON: every line begins with prefix, each level adds indent.
std::string encodeJson(const Config& cfg, std::string_view prefix, std::string_view indent,
                       View view = View::Full);

}  // namespace kavrik::config
