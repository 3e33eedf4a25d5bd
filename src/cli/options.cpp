/*
 * Turns command-line words into an Options record. The option tables drive everything, so both
 * commands share one parser, one listing and one set of messages. parseArgs looks a name up with
 * find, sets a switch through the entry's member pointer and puts the one option with a value into
 * config. Nothing here prints or exits: a failure travels back as a ParseOutcome, whose text and
 * exit code the caller acts on.
 */
#include "cli/options.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "console/format.h"

namespace kavrik::cli {
namespace {

constexpr const char* kHelpMeaning = "Display the usage.";
constexpr const char* kMonoMeaning = "Disable to colorize the output.";
constexpr const char* kConfigMeaning = "Specify a configuration file.";

// Registered in this order; listed alphabetically.
constexpr std::array<OptionDef, 9> kKavrikDefs = {{
    {"foreground", true, "Running in the foreground, don't create fork process.",
     &Options::foreground},
    {"daemon", true, "Create fork process with configured user and group (internal used).",
     &Options::daemon},
    {"show-pid", true, "Show process ID.", &Options::showPid},
    {"showcfg", true, "Show current configuration.", &Options::showcfg},
    {"passphrase", true, "Whether to display pass phrase when displaying configuration.",
     &Options::passphrase},
    {"help", true, kHelpMeaning, &Options::help},
    {"version", true, "Display version information.", &Options::version},
    {"mono", true, kMonoMeaning, &Options::mono},
    {"config", false, kConfigMeaning, nullptr},
}};

// The null flag goes with isSwitch false: parseArgs dereferences flag for switches alone, and
// whatever value a non-switch takes goes to config.
constexpr std::array<OptionDef, 3> kCheckDefs = {{
    {"help", true, kHelpMeaning, &Options::help},
    {"mono", true, kMonoMeaning, &Options::mono},
    {"config", false, kConfigMeaning, nullptr},
}};

// Matches the exact name, letter case included. The result points into defs, so it lives as long
// as that table.
const OptionDef* find(std::span<const OptionDef> defs, std::string_view name) {
  for (const auto& d : defs) {
    if (name == d.name) {
      return &d;
    }
  }
  return nullptr;
}

// The values a switch accepts after "=".
bool parseBool(std::string_view v, bool* out) {
  // Other spellings, such as "yes" or the empty value of "--mono=", are refused, and *out then
  // keeps what it held.
  static constexpr std::array<std::string_view, 6> on = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::array<std::string_view, 6> off = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(on.begin(), on.end(), v) != on.end()) {
    *out = true;
    return true;
  }
  if (std::find(off.begin(), off.end(), v) != off.end()) {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

std::span<const OptionDef> kavrikOptions() { return kKavrikDefs; }
std::span<const OptionDef> checkOptions() { return kCheckDefs; }

ParseOutcome parseFailure(std::span<const OptionDef> defs, const std::string& program,
                          const std::string& message) {
  // ok keeps its default of false, which is what marks the outcome as a failure.
  ParseOutcome r;
  r.errText = message + "\n" + optionListing(defs, program);
  r.exitCode = 2;
  return r;
}

std::string optionListing(const std::string& program) {
  return optionListing(kavrikOptions(), program);
}

std::string optionListing(std::span<const OptionDef> defs, const std::string& program) {
  std::vector<const OptionDef*> sorted;
  for (const auto& d : defs) {
    sorted.push_back(&d);
  }
  // Sorts pointers, so the table keeps its order. The names are compared as string_view because
  // comparing the char pointers would order them by address. "show-pid" comes before "showcfg", as
  // '-' sorts below 'c'.
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out = "Usage of " + program + ":\n";
  for (const auto* d : sorted) {
    out += "  -";
    out += d->name;
    if (!d->isSwitch) {
      out += " string";
    }
    out += "\n    \t";
    out += d->meaning;
    out += "\n";
  }
  return out;
}

ParseOutcome parseArgs(const std::string& program, const std::vector<std::string>& words) {
  return parseArgs(kavrikOptions(), program, words);
}

ParseOutcome parseArgs(std::span<const OptionDef> defs, const std::string& program,
                       const std::vector<std::string>& words) {
  ParseOutcome r;
  auto failure = [&](const std::string& message) { return parseFailure(defs, program, message); };
  size_t i = 0;
  // i ends at the first word that parsing did not consume; rest is cut from there and is empty
  // when every word was an option.
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.size() < 2 || w[0] != '-') {
      break;  // a plain word, or "-" alone, ends the options
    }
    size_t dashes = 1;
    if (w[1] == '-') {
      dashes = 2;
      if (w.size() == 2) {
        ++i;  // "--" is consumed and ends the options
        break;
      }
    }
    std::string name = w.substr(dashes);
    // "---x" leaves "-x" and "--=x" leaves "=x"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + w);
    }
    bool hasValue = false;
    std::string value;
    // The first "=" splits, so "--config=a=b" gives the name "config" and the value "a=b". The
    // value must be copied before resize cuts it off the name.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionDef* def = find(defs, name);
    if (def == nullptr) {
      // "h" is in neither table, so it is caught here. ok stays false although the exit code is 0:
      // the caller still has to show the text and end.
      if (name == "h") {
        r.errText = optionListing(defs, program);
        r.exitCode = 0;
        return r;
      }
      return failure("flag provided but not defined: -" + name);
    }
    if (def->isSwitch) {
      // A switch without "=" is on and does not take the next word: "--mono false" turns mono on,
      // and "false" then ends the options.
      bool on = true;
      if (hasValue && !parseBool(value, &on)) {
        return failure(console::formatText("invalid boolean value %q for -%s: %v",
                                           {value, name, "parse error"}));
      }
      r.options.*(def->flag) = on;
      continue;
    }
    // The next word is the value whatever it looks like: "--config --mono" sets config to
    // "--mono". "--config=" counts as having a value, an empty one.
    if (!hasValue) {
      if (i + 1 >= words.size()) {
        return failure("flag needs an argument: -" + name);
      }
      value = words[++i];
    }
    r.options.config = value;
  }
  r.rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  r.ok = true;
  return r;
}

bool noColourAsked() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

// showPid, passphrase, mono and config are not counted, so they can accompany a mode.
int modeCount(const Options& o) {
  return static_cast<int>(o.foreground) + static_cast<int>(o.daemon) + static_cast<int>(o.showcfg) +
         static_cast<int>(o.help) + static_cast<int>(o.version);
}

}  // namespace kavrik::cli
