#include "config/preprocess.h"

#include <array>

#include "console/format.h"
#include "util/file.h"
#include "util/paths.h"
#include "util/strings.h"

namespace kavrik::config {
namespace {

// Trailing characters dropped from every line before it is appended.
constexpr std::string_view kLineEnd = "\n \r\t";

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

Error lineError(std::string_view what, int line, const std::string& path) {
  return Error(console::formatText(std::string(what) + " in line %d of file %s", {line, path}));
}

}  // namespace

Status checkJsonError(std::string_view accumulated, std::string_view text, const std::string& path,
                      int line) {
  text = util::trim(text);
  if (text.empty()) {
    return std::nullopt;
  }
  // Only the last byte of the accumulated text counts, and its last five when it is longer
  // than four bytes (a literal that ends a value).
  const std::string_view acc = util::trim(accumulated);
  bool literal = false;
  if (acc.size() > 4) {
    std::string low(acc.substr(acc.size() - 5));
    for (char& c : low) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    const std::string_view l(low);
    literal = l == "false" || l.substr(1) == "true" || l.substr(1) == "null";
  }
  auto lastIn = [&](std::string_view set) {
    return !acc.empty() && set.find(acc.back()) != std::string_view::npos;
  };
  switch (text.front()) {
    case '{':
    case '[':
      if (acc.empty() || lastIn(",:[")) {
        return std::nullopt;
      }
      return lineError("Invalid left delimiter ({[)", line, path);
    case '}':
    case ']':
      if (acc.empty() || lastIn("0123456789\"[]{}") || literal) {
        return std::nullopt;
      }
      return lineError("Invalid right delimiter (}])", line, path);
    case '"':
      if (acc.empty() || lastIn(",:[{")) {
        return std::nullopt;
      }
      return lineError("Invalid quotatine mark (\")", line, path);
    case ',':
      if (acc.empty() || lastIn("0123456789\"]}") || literal) {
        return std::nullopt;
      }
      return lineError("Invalid comma (,)", line, path);
    case ':':
      if (lastIn("\"")) {
        return std::nullopt;
      }
      return lineError("Invalid colon (:)", line, path);
    default:
      return std::nullopt;
  }
}

namespace {

// The plain text being built, with the bounds of its non-blank part kept up to date so that
// each line check costs no more than the line itself.
class Plain {
 public:
  void append(std::string_view piece) {
    const size_t b = piece.find_first_not_of(util::kAsciiSpace);
    if (b != std::string_view::npos) {
      if (first_ == std::string::npos) {
        first_ = text_.size() + b;
      }
      last_ = text_.size() + piece.find_last_not_of(util::kAsciiSpace);
    }
    text_.append(piece);
  }

  // The text without white space at either end, found without a scan.
  std::string_view content() const {
    if (first_ == std::string::npos) {
      return {};
    }
    return std::string_view(text_).substr(first_, last_ - first_ + 1);
  }

  size_t size() const { return text_.size(); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  size_t first_ = std::string::npos;
  size_t last_ = std::string::npos;
};

// Byte offset at which the later lines of a continued group take up their text: just after
// the opening quote of the value when the first line is a quoted key followed by the start
// of a quoted value, else just after the first quote.
size_t continuationColumn(std::string_view line) {
  std::array<std::string_view, 4> pieces;
  size_t n = 0;
  std::string_view rest = line;
  while (n < 3) {
    const size_t q = rest.find('"');
    if (q == std::string_view::npos) {
      break;
    }
    pieces[n++] = rest.substr(0, q);
    rest = rest.substr(q + 1);
  }
  pieces[n++] = rest;
  if (n == 4 && !endsWith(pieces[3], "\\")) {
    return pieces[0].size() + pieces[1].size() + pieces[2].size() + 3;
  }
  return pieces[0].size() + 1;
}

struct Run {
  explicit Run(const IncludeReader& r) : reader(r) {}

  const IncludeReader& reader;
  size_t produced = 0;  // bytes appended from lines, over all nested files
  int includes = 0;     // include lines followed, over all nested files
  // Set when the run looks for the source of one byte of the plain text (placeOf): the
  // byte's offset, its place once found, and the place just after the last byte so far.
  std::optional<size_t> target;
  std::optional<SourcePlace> found;
  SourcePlace last;

  Result<std::string> file(std::string_view text, const std::string& path, int depth) {
    Plain plain;
    bool open = false;  // a continued group is open
    size_t column = 0;
    int number = 0;
    size_t pos = 0;
    for (bool more = true; more && !found;) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) {
        nl = text.size();
        more = false;
      }
      const std::string_view raw = text.substr(pos, nl - pos);
      pos = nl + 1;
      ++number;

      const std::string_view trimmed = util::trim(raw);
      std::string_view right = util::trimRight(raw, kLineEnd);

      if (!open && (startsWith(trimmed, "#") || startsWith(trimmed, "//"))) {
        continue;
      }
      if (!open && startsWith(trimmed, "%")) {
        if (depth >= kMaxIncludeDepth) {
          return lineError("Include nesting too deep", number, path);
        }
        if (++includes > kMaxIncludes) {
          return lineError("Too many include lines", number, path);
        }
        const std::string_view name = util::trimRight(util::trim(right).substr(1), "/");
        const std::string target =
            util::isAbs(name) ? std::string(name) : util::joinPath(util::dirName(path), name);
        Result<std::string> included = reader(target);
        if (!included) {
          return included.error();
        }
        Result<std::string> nested = file(*included, target, depth + 1);
        if (!nested) {
          return nested.error();
        }
        plain.append(*nested);
        continue;
      }
      if (endsWith(trimmed, " \\")) {
        if (endsWith(right, " \\")) {
          right.remove_suffix(2);
        }
        std::string_view piece = right;
        size_t from = 0;
        if (!open) {
          column = continuationColumn(right);
          open = true;
        } else {
          if (right.size() < column) {
            return lineError("Continued line too short", number, path);
          }
          piece = right.substr(column);
          from = column;
        }
        if (Status err = checkJsonError(plain.content(), piece, path, number)) {
          return *err;
        }
        if (Status err = add(plain, piece, from, number, path)) {
          return *err;
        }
        continue;
      }
      if (!open) {
        if (Status err = checkJsonError(plain.content(), right, path, number)) {
          return *err;
        }
        if (Status err = add(plain, right, 0, number, path)) {
          return *err;
        }
        continue;
      }
      if (right.size() < column) {
        return lineError("Continued line too short", number, path);
      }
      if (Status err = add(plain, right.substr(column), column, number, path)) {
        return *err;
      }
      open = false;
    }
    return plain.take();
  }

  // Appends piece, which starts at byte from of line number of the file at path.
  Status add(Plain& plain, std::string_view piece, size_t from, int number,
             const std::string& path) {
    if (target && !found && !piece.empty()) {
      if (*target - produced < piece.size()) {
        found = SourcePlace{path, number, from + (*target - produced) + 1};
      } else {
        if (last.path != path) {
          last.path = path;
        }
        last.line = number;
        last.column = from + piece.size() + 1;
      }
    }
    produced += piece.size();
    if (produced > kMaxPlainText) {
      return lineError("Configuration text too large", number, path);
    }
    plain.append(piece);
    return std::nullopt;
  }
};

}  // namespace

Result<std::string> readIncludeFile(const std::string& path) {
  return util::readWholeFile(path, util::FileRule::NotDirectory, kMaxPlainText);
}

Result<std::string> preprocessWith(std::string_view text, const std::string& path,
                                   const IncludeReader& reader) {
  Run run{reader};
  return run.file(text, path, 0);
}

Result<std::string> PreprocessJson(std::string_view text, const std::string& path) {
  return preprocessWith(text, path, readIncludeFile);
}

std::optional<SourcePlace> placeOf(std::string_view text, const std::string& path,
                                   const IncludeReader& reader, size_t offset) {
  Run run{reader};
  run.target = offset;
  const Result<std::string> plain = run.file(text, path, 0);
  if (run.found) {
    return run.found;
  }
  if (!plain || run.produced != offset) {
    return std::nullopt;
  }
  if (offset == 0) {
    return SourcePlace{path, 1, 1};
  }
  return run.last;
}

std::string placeName(const SourcePlace& place) {
  return console::formatText("line %d, column %d of file %s",
                             {place.line, static_cast<long long>(place.column), place.path});
}

}  // namespace kavrik::config
