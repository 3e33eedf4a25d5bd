#include "display/render.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "console/sgr.h"
#include "util/strings.h"

namespace kavrik::display {
namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The views point into text, which must outlive them. What follows the last line feed is a line
// too, even when empty, so an empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  for (;;) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// First occurrence of needle in hay, in time linear in both (the lines come from the file and
// may be long and repetitive).
size_t findLinear(std::string_view hay, std::string_view needle) {
  if (needle.empty()) {
    return 0;
  }
  // fail[i] is the length of the longest proper prefix of needle that also ends at i; for "abab"
  // it is 0, 0, 1, 2. After a mismatch the search goes on with that prefix and never steps back in
  // hay.
  std::vector<size_t> fail(needle.size(), 0);
  for (size_t i = 1, k = 0; i < needle.size(); ++i) {
    while (k > 0 && needle[i] != needle[k]) {
      k = fail[k - 1];
    }
    if (needle[i] == needle[k]) {
      ++k;
    }
    fail[i] = k;
  }
  for (size_t i = 0, k = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) {
      k = fail[k - 1];
    }
    if (hay[i] == needle[k]) {
      ++k;
    }
    if (k == needle.size()) {
      return i + 1 - k;
    }
  }
  return std::string_view::npos;
}

// Pieces of a string value between its backslash-n escapes, each decoded.
std::vector<std::string> escapedLines(std::string_view v) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  for (;;) {
    const size_t at = v.find("\\n", pos);
    if (at == std::string_view::npos) {
      pieces.push_back(decodeEscapeText(v.substr(pos)));
      return pieces;
    }
    pieces.push_back(decodeEscapeText(v.substr(pos, at - pos)));
    pos = at + 2;
  }
}

bool isString(std::string_view v) { return startsWith(util::trim(v, " "), "\""); }
bool hasEscapedLineFeed(std::string_view v) { return v.find("\\n") != std::string_view::npos; }

// How one line of the JSON text is read; shared by both renderers so that they cannot drift
// apart.
struct Line {
  enum Kind { Comment, Bracket, ClosingComma, Value };
  Kind kind = Value;
  bool hasKey = false;
  std::string_view key;     // indentation and quoted key
  bool opens = false;       // the value after the key is a lone "{" or "["
  std::string_view value;   // V
  std::string_view suffix;  // S: "," or empty
};

class Reader {
 public:
  Line read(std::string_view l) {
    Line out;
    const std::string_view t = util::trim(l, " ");
    const bool comment = startsWith(t, "//") || startsWith(t, "#");
    const bool lone = t == "{" || t == "[" || t == "}" || t == "]";
    if (!arrayOpen_ && (comment || lone)) {
      out.kind = comment ? Line::Comment : Line::Bracket;
      return out;
    }
    if (!arrayOpen_ && (t == "]," || t == "},")) {
      out.kind = Line::ClosingComma;
      return out;
    }
    if (arrayOpen_) {
      if (!l.empty() && l.back() == ',') {
        out.value = l.substr(0, l.size() - 1);
        out.suffix = ",";
      } else {
        out.value = l;
        arrayOpen_ = false;
      }
      return out;
    }
    std::string_view v = l;
    if (const size_t colon = l.find(": "); colon != std::string_view::npos) {
      out.hasKey = true;
      out.key = l.substr(0, colon);
      column_ = static_cast<int>(std::min<size_t>(colon + 2, INT32_MAX));
      v = l.substr(colon + 2);
      if (v == "{" || v == "[") {
        out.opens = true;
        out.value = v;
        arrayOpen_ = v == "[";
        return out;
      }
    }
    if (!v.empty() && v.back() == ',') {
      v.remove_suffix(1);
      out.suffix = ",";
    }
    out.value = v;
    return out;
  }

  int column() const { return column_; }

 private:
  bool arrayOpen_ = false;
  int column_ = 0;
};

constexpr std::string_view kBrackets = console::sgr::kJsonBracket;
constexpr std::string_view kPunct = console::sgr::kJsonPunctuation;
constexpr std::string_view kBool = console::sgr::kJsonBool;
constexpr std::string_view kNull = console::sgr::kJsonNull;
constexpr std::string_view kString = console::sgr::kJsonString;
constexpr std::string_view kOther = console::sgr::kJsonOther;
constexpr std::string_view kComment = console::sgr::kJsonComment;

void pair(std::string& out, std::string_view code, std::string_view text) {
  out += "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
}

// The second sequence follows the first text with no reset between them; the one at the end closes
// both.
void pair2(std::string& out, std::string_view code1, std::string_view text1, std::string_view code2,
           std::string_view text2) {
  out += "\x1b[";
  out += code1;
  out += 'm';
  out += text1;
  out += "\x1b[";
  out += code2;
  out += 'm';
  out += text2;
  out += "\x1b[0m";
}

}  // namespace

std::string decodeEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find("\\u00", pos);
    // An escape cut off by the end of the text is copied as it stands. A later match would be
    // nearer the end still, so the rest goes with it.
    if (at == std::string_view::npos || at + 6 > text.size()) {
      out.append(text.substr(pos));
      return out;
    }
    const std::string_view code = text.substr(at + 4, 2);
    char c = 0;
    if (code == "26") {
      c = '&';
    } else if (code == "3c") {
      c = '<';
    } else if (code == "3e") {
      c = '>';
    }
    if (c == 0) {
      // Another code, such as 41, stays escaped. Copying up to and including the backslash and
      // searching on behind it keeps the same escape from being found again.
      out.append(text.substr(pos, at + 1 - pos));
      pos = at + 1;
      continue;
    }
    out.append(text.substr(pos, at - pos));
    out += c;
    pos = at + 6;
  }
}

std::string multiLines(std::string_view text, int column, int width, std::string_view marker) {
  if (width == 0) {
    return std::string(text);
  }
  const int64_t a = column;
  const int64_t b = width;
  // With width 120 and column 20, the first piece has 98 bytes and later ones 97 behind 21 blanks,
  // so a full line ends at 118, before the blank and the marker. At column 100, c is held to 60:
  // the first piece has 18 bytes, but later ones still have 57, behind 61 blanks.
  const int64_t c = std::min(a, b / 2);
  // Widths too small to hold a byte would never finish a line; one byte per piece is the
  // least that still makes progress.
  const int64_t firstWidth = std::max<int64_t>(b - a - 2, 0);
  const int64_t laterWidth = std::max<int64_t>(b - c - 3, 1);
  const std::string indent(static_cast<size_t>(std::max<int64_t>(c + 1, 0)), ' ');
  std::string breakText = " ";
  breakText += marker;
  breakText += '\n';

  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  const std::vector<std::string_view> lines = splitLines(text);
  bool first = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(lines[i]);
    const bool lastLine = i + 1 == lines.size();
    if (!lastLine) {
      line += "\\n";
    }
    size_t pos = 0;
    while (pos < line.size()) {
      // When column leaves no room, the first width is 0: this pass adds only the break, and the
      // text starts on the next line, where at least one byte fits.
      const auto w = static_cast<size_t>(first ? firstWidth : laterWidth);
      const size_t n = std::min(w, line.size() - pos);
      if (!first) {
        out += indent;
      }
      out.append(line, pos, n);
      pos += n;
      first = false;
      if (pos < line.size()) {
        out += breakText;
      }
    }
    if (!lastLine) {
      out += breakText;
    }
  }
  return out;
}

std::string PlainJSON(std::string_view text, int width) {
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  Reader reader;
  for (const std::string_view l : splitLines(text)) {
    const Line line = reader.read(l);
    if (line.kind != Line::Value) {
      out += l;
      out += '\n';
      continue;
    }
    if (line.hasKey) {
      out += line.key;
      out += ": ";
      if (line.opens) {
        out += line.value;
        out += '\n';
        continue;
      }
    }
    // true, false and null, like numbers and brackets, are written as they stand.
    const std::string_view v = line.value;
    if (isString(v) && !hasEscapedLineFeed(v)) {
      out += multiLines(decodeEscapeText(v), reader.column(), width, "");
    } else if (isString(v)) {
      const std::string indent(findLinear(l, util::trim(v)) + 1, ' ');
      const std::vector<std::string> pieces = escapedLines(v);
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
          out += indent;
        }
        out += pieces[i];
        if (i + 1 < pieces.size()) {
          out += '\n';
        }
      }
    } else {
      out += v;
    }
    out += line.suffix;
    out += '\n';
  }
  return out;
}

std::string ColorJSON(std::string_view text, std::string_view keyColour, int width) {
  const std::string_view keyCode = keyColour.empty() ? console::sgr::kJsonKey : keyColour;
  std::string out;
  out.reserve(text.size() * 2);
  Reader reader;
  for (const std::string_view l : splitLines(text)) {
    const Line line = reader.read(l);
    switch (line.kind) {
      case Line::Comment:
        pair(out, kComment, l);
        out += '\n';
        continue;
      case Line::Bracket:
        pair(out, kBrackets, l);
        out += '\n';
        continue;
      case Line::ClosingComma:
        pair2(out, kBrackets, l.substr(0, l.size() - 1), kPunct, ",");
        out += '\n';
        continue;
      case Line::Value:
        break;
    }
    if (line.hasKey) {
      pair2(out, keyCode, line.key, kPunct, ": ");
      if (line.opens) {
        pair(out, kBrackets, line.value);
        out += '\n';
        continue;
      }
    }
    const std::string_view v = line.value;
    if (v == "true" || v == "false") {
      pair(out, kBool, v);
    } else if (v == "null") {
      pair(out, kNull, v);
    } else if (isString(v) && !hasEscapedLineFeed(v)) {
      pair(out, kString, multiLines(decodeEscapeText(v), reader.column(), width, ""));
    } else if (isString(v)) {
      const std::string indent(findLinear(l, util::trim(v)) + 1, ' ');
      const std::vector<std::string> pieces = escapedLines(v);
      for (size_t i = 0; i < pieces.size(); ++i) {
        pair(out, kString, i > 0 ? indent + pieces[i] : pieces[i]);
        if (i + 1 < pieces.size()) {
          out += '\n';
        }
      }
    } else if (v == "[]" || v == "{}" || util::trim(v) == "{") {
      pair(out, kBrackets, v);
    } else {
      pair(out, kOther, v);
    }
    pair(out, kPunct, line.suffix);
    out += '\n';
  }
  out += '\n';
  return out;
}

}  // namespace kavrik::display
