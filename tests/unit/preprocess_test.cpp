/*
 * Checks how line-based JSON with comments, continued lines and % include lines is joined into
 * plain JSON, and how a byte of the result is traced back to its file, line and column.
 * checkJsonError is tested by itself first; preprocessWith then runs on texts whose includes come
 * from a reader passed in, and placeOf takes the same text, path and reader plus an offset into
 * the joined output. The TempDir tests go through PreprocessJson, which reads the included files
 * from disk. Many error texts are compared whole, because the line number and file name in them
 * are part of what is tested.
 */
#include "config/preprocess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "../fuzz/properties.h"

namespace kavrik::config {
namespace {

namespace fs = std::filesystem;

// accumulated is the output joined so far and text the next piece to be appended; the check is
// about the border between the two.
struct CheckCase {
  const char* accumulated;
  const char* text;
  const char* error;  // nullptr: accepted
};

// A piece is judged by its first character that is not white space, against the end of what
// precedes it. After "a": "b" the piece "c" is refused because no comma separates them, while
// after 1, the piece "a" is accepted. An unquoted true, false or null counts as a finished value
// before a right delimiter whatever its letter case, as [FALSE and [ NuLL show; another word such
// as [word does not.
TEST(CheckJsonError, DecidesByFirstCharacterAndWhatPrecedesIt) {
  const CheckCase cases[] = {
      // Nothing to check.
      {"", "", nullptr},
      {"\"a\"", " \t ", nullptr},
      {"x", "abc", nullptr},
      {"\"a\"", "12", nullptr},
      // Left delimiters.
      {"", "{", nullptr},
      {"  \"a\": ", "  {", nullptr},
      {"[1,", "[", nullptr},
      {"[", "[", nullptr},
      {"{", "{", "Invalid left delimiter ({[) in line 7 of file /c.json"},
      {"\"a\"", "[", "Invalid left delimiter ({[) in line 7 of file /c.json"},
      // Right delimiters.
      {"", "}", nullptr},
      {"[1", "]", nullptr},
      {"{\"a\": \"b\"", "}", nullptr},
      {"[[]", "]", nullptr},
      {"{\"a\": {}", "}", nullptr},
      {"[1,", "]", "Invalid right delimiter (}]) in line 7 of file /c.json"},
      {"{\"a\": ", "}", "Invalid right delimiter (}]) in line 7 of file /c.json"},
      {"[true", "]", nullptr},
      {"[FALSE", "]", nullptr},
      {"[ NuLL ", "]", nullptr},
      {"[word", "]", "Invalid right delimiter (}]) in line 7 of file /c.json"},
      // Four bytes or fewer never end in a literal.
      {"true", "]", "Invalid right delimiter (}]) in line 7 of file /c.json"},
      {" true ", ",", "Invalid comma (,) in line 7 of file /c.json"},
      {"[true", ",", nullptr},
      // Quotation marks.
      {"", "\"a\": 1", nullptr},
      {"{", "\"a\"", nullptr},
      {"[", "\"a\"", nullptr},
      {"\"a\":", " \"b\"", nullptr},
      {"1,", "\"a\"", nullptr},
      {"\"a\": \"b\"", "\"c\"", "Invalid quotatine mark (\") in line 7 of file /c.json"},
      {"}", "\"c\"", "Invalid quotatine mark (\") in line 7 of file /c.json"},
      // Commas.
      {"", ",", nullptr},
      {"[1", ",", nullptr},
      {"\"a\"", ",", nullptr},
      {"[]", ",", nullptr},
      {"{}", ",", nullptr},
      {"[", ",", "Invalid comma (,) in line 7 of file /c.json"},
      {"{", ",", "Invalid comma (,) in line 7 of file /c.json"},
      // Colons.
      {"\"a\"", ": 1", nullptr},
      {"", ":", "Invalid colon (:) in line 7 of file /c.json"},
      {"a", ":", "Invalid colon (:) in line 7 of file /c.json"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(std::string("acc=") + c.accumulated + " text=" + c.text);
    const Status err = checkJsonError(c.accumulated, c.text, "/c.json", 7);
    // A Status that tests false means the piece was accepted; one that tests true carries the
    // error.
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err->text;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text, c.error);
      EXPECT_FALSE(err->notExist);
    }
  }
}

// A reader that fails each request with notExist set. A case using it can only succeed if its text
// has no line taken as an include.
Result<std::string> noFiles(const std::string& path) {
  return Error("stat " + path + ": no files here", true);
}

struct FormCase {
  const char* name;
  std::string input;
  std::string output;
};

TEST(PreprocessJson, LineForms) {
  // A continued line contributes only what follows the column just after the third quote of the
  // group's first line. In the custom example that quote is at index 14, so 15 characters of the
  // next line are skipped. In the group of three lines the quote is at index 7 and 8 characters
  // are skipped: the line with 8 blanks gives b, the one with 9 gives a blank and c, hence "ab c".
  const std::string b15(15, ' ');
  const FormCase cases[] = {
      {"plain JSON one member per line", "{\n  \"a\": 1,\n  \"b\": [\n    true\n  ]\n}\n",
       "{  \"a\": 1,  \"b\": [    true  ]}"},
      {"comments dropped, also indented", "# head\n{\n    // note\n  \t# more\n  \"a\": 1\n}",
       "{  \"a\": 1}"},
      {"comment marks later in a line are text", "{\n  \"a\": \"x // y # z\"\n}",
       "{  \"a\": \"x // y # z\"}"},
      {"carriage returns and trailing white space trimmed", "{\r\n  \"a\": 1 \t\r\n}\r\n",
       "{  \"a\": 1}"},
      {"leading blanks kept, blank lines empty", "[\n\n   \n  1\n]", "[  1]"},
      {"continued value (the custom example)",
       "{\n    \"custom\": \"minVersion: tls1.2; \\\n" + b15 + "maxVersion: tls1.3\"\n}",
       "{    \"custom\": \"minVersion: tls1.2;maxVersion: tls1.3\"}"},
      {"group of three lines, blanks after the column kept",
       "[\n  \"k\": \"a \\\n        b \\\n         c\"\n]", "[  \"k\": \"ab c\"]"},
      {"text before the column is discarded, blanks or not", "[\n\"k\": \"a \\\nxxxxxxb\"\n]",
       "[\"k\": \"ab\"]"},
      {"ending line reaching the column exactly adds nothing", "[\n\"k\": \"a1 \\\n......\n]",
       "[\"k\": \"a1]"},
      {"fewer than three quotes: column after the first", "[\n    \"abc \\\n     def\"\n]",
       "[    \"abcdef\"]"},
      {"fourth piece ending in a backslash: column after the first quote",
       "[\n\"k\": \"a\\\\ \\\n XYZ\"\n]", "[\"k\": \"a\\\\XYZ\"]"},
      {"no quote at all: column one past the end", "[\n  1 \\\n    2\n]", "[  12]"},
      {"comment, include and comment-like lines inside a group are text",
       "[\n\"k\": \"a \\\n      # b \\\n      %c \\\n      // d\"\n]", "[\"k\": \"a# b%c// d\"]"},
      {"backslash followed by a form feed: nothing dropped", "[\n\"k\": \"a \\\f\n      b\"\n]",
       "[\"k\": \"a \\\fb\"]"},
      {"values on consecutive lines join", "[\n1\n2\n]", "[12]"},
      {"comma accepted as the first line", ",\n1", ",1"},
      {"empty text", "", ""},
      {"no line feed at all", "{\"a\": [1, 2]}", "{\"a\": [1, 2]}"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is only a name here: the text is passed in directly, and noFiles would refuse any
    // include.
    Result<std::string> got = preprocessWith(c.input, "/etc/kavrik/config.json", noFiles);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, c.output);
  }
}

struct ErrorCase {
  const char* name;
  std::string input;
  std::string error;
};

// Lines are counted from 1 in the raw text, before comments and blank lines are dropped, so the
// message leads to the line an editor shows. Inside a continued group the error names the piece at
// fault, not the line that opened the group. A continued line counts as too short when it ends
// before the value column: with "k": "x that column is 6, so two blanks and a quote fail, whereas
// six dots in LineForms just reach it and add nothing.
TEST(PreprocessJson, ErrorsNameTheirLineAndFile) {
  const std::string f = " of file cfg/app.json";
  const ErrorCase cases[] = {
      {"missing comma", "{\n  \"a\": \"x\"\n  \"b\": 1\n}",
       "Invalid quotatine mark (\") in line 3" + f},
      {"trailing comma", "[\n  1,\n]", "Invalid right delimiter (}]) in line 3" + f},
      {"colon on the first line", ": 1", "Invalid colon (:) in line 1" + f},
      {"lines counted with comments, blanks and CR LF",
       "# one\r\n\r\n// three\r\n{\r\n  \"a\": 1,\r\n}",
       "Invalid right delimiter (}]) in line 6" + f},
      {"right delimiter after an unquoted word", "[\n  word\n]",
       "Invalid right delimiter (}]) in line 3" + f},
      {"first line of a group is checked", "{\n\"a\": 1\n\"k\": \"x \\\n      y\"\n}",
       "Invalid quotatine mark (\") in line 3" + f},
      {"middle piece of a group is checked", "[\n\"k\": \"x \\\n      \"y \\\n      z\"\n]",
       "Invalid quotatine mark (\") in line 3" + f},
      {"later line of a group too short", "[\n\"k\": \"x \\\n  \"\n]",
       "Continued line too short in line 3" + f},
      {"blank line ending a group", "[\n\"k\": \"x \\\n          \n]",
       "Continued line too short in line 3" + f},
      {"middle line of a group too short", "[\n\"k\": \"x \\\n  \\\n      y\"\n]",
       "Continued line too short in line 3" + f},
      {"empty line after a final continued line", "[\n\"k\": \"x \\\n",
       "Continued line too short in line 3" + f},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = preprocessWith(c.input, "cfg/app.json", noFiles);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().text, c.error);
    // notExist is kept for includes that cannot be found, so a fault in the text itself must leave
    // it false.
    EXPECT_FALSE(got.error().notExist);
  }
}

// Files in memory, so that nesting limits can be probed without touching the disk.
struct MemoryFiles {
  std::map<std::string, std::string> files;
  // Each requested path in call order, recorded before the lookup, so repeated and failed requests
  // count too.
  std::vector<std::string> asked;
  Result<std::string> operator()(const std::string& path) {
    asked.push_back(path);
    auto it = files.find(path);
    if (it == files.end()) {
      return Error("stat " + path + ": no such file or directory", true);
    }
    return it->second;
  }
};

TEST(PreprocessJson, IncludeNamesResolvedAgainstTheIncludingFile) {
  MemoryFiles m;
  // The second include is relative to tunnels/, not to the top file's directory, and its trailing
  // slash is dropped, giving /etc/kavrik/more/x.json.
  m.files["/etc/kavrik/tunnels/web.json"] = "\"web\",\n%../more/x.json/\n";
  m.files["/etc/kavrik/more/x.json"] = "\"x\"";
  m.files["/abs/y.json"] = ",\"y\"";
  // The blank after % belongs to the name, while blanks before % are ignored, as the indented
  // first include shows. The empty file adds nothing to the output.
  m.files["/etc/kavrik/ spaced"] = "";
  // std::ref lets the reader work on m itself; a copied functor would record the paths in its own
  // asked, leaving the one compared below empty.
  IncludeReader reader = std::ref(m);
  Result<std::string> got = preprocessWith("[\n  %tunnels/web.json\n%/abs/y.json\n% spaced\n]",
                                           "/etc/kavrik/c.json", reader);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "[\"web\",\"x\",\"y\"]");
  EXPECT_EQ(m.asked,
            (std::vector<std::string>{"/etc/kavrik/tunnels/web.json", "/etc/kavrik/more/x.json",
                                      "/abs/y.json", "/etc/kavrik/ spaced"}));
}

TEST(PreprocessJson, IncludeNestingIsBounded) {
  // A chain of files each including the next: 32 levels below the top file are allowed.
  for (const int levels : {kMaxIncludeDepth, kMaxIncludeDepth + 1}) {
    SCOPED_TRACE(levels);
    MemoryFiles m;
    for (int i = 1; i < levels; ++i) {
      m.files["/d/f" + std::to_string(i)] = "\n%f" + std::to_string(i + 1);
    }
    m.files["/d/f" + std::to_string(levels)] = "1";
    IncludeReader reader = std::ref(m);
    Result<std::string> got = preprocessWith("%f1", "/d/top", reader);
    if (levels == kMaxIncludeDepth) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, "1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text, "Include nesting too deep in line 2 of file /d/f32");
    }
  }
  MemoryFiles self;
  // A file that includes itself is stopped by the same depth limit; the opening bracket before
  // each include keeps the joined text acceptable until then.
  self.files["/d/self"] = "[\n%self\n]";
  IncludeReader reader = std::ref(self);
  Result<std::string> got = preprocessWith("%self", "/d/top", reader);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "Include nesting too deep in line 2 of file /d/self");
}

TEST(PreprocessJson, IncludeCountIsBounded) {
  // Files that each include the next twice stay within the nesting depth, yet unbounded
  // they would be read 2^30 times; the count of include lines ends that early.
  MemoryFiles m;
  for (int i = 0; i < 30; ++i) {
    const std::string next = "%f" + std::to_string(i + 1);
    m.files["/d/f" + std::to_string(i)] = next + "\n" + next;
  }
  m.files["/d/f30"] = "";
  IncludeReader reader = std::ref(m);
  Result<std::string> got = preprocessWith("[\n%f0\n]", "/d/top", reader);
  ASSERT_FALSE(got);
  // Only the start of the message is compared, so neither the line nor the file where the count
  // runs out is fixed here.
  EXPECT_EQ(got.error().text.rfind("Too many include lines in line ", 0), 0U) << got.error().text;
  // An include over the limit has to be refused before its file is read, or the reader would be
  // called more than kMaxIncludes times.
  EXPECT_LE(m.asked.size(), static_cast<size_t>(kMaxIncludes));

  // Up to the limit, includes are followed as many times as they occur.
  MemoryFiles flat;
  flat.files["/d/one"] = "1,";
  std::string top = "[\n";
  for (int i = 0; i < kMaxIncludes; ++i) {
    top += "%one\n";
  }
  // The last included piece ends in a comma, so a value must come before the closing bracket or
  // the join would be refused.
  top += "1]";
  IncludeReader flatReader = std::ref(flat);
  got = preprocessWith(top, "/d/top", flatReader);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(flat.asked.size(), static_cast<size_t>(kMaxIncludes));
}

using fuzz::byteAt;

// The inputs mix comments, CR LF, blank lines, continued values, an include that yields nothing
// and one with blanks around its text, so offsets in the output drift away from offsets in the
// files. Walking over all output bytes then compares each with the byte found at the reported
// place.
TEST(PlaceOf, EveryByteOfThePlainTextComesFromItsPlace) {
  MemoryFiles m;
  m.files["/etc/kavrik/tunnels/web.json"] =
      "# web\r\n{\r\n  \"listen\": {\"port\": 8443},\r\n\r\n  \"custom\": \"a: b; \\\r\n"
      "              c: d\"\r\n},\r\n";
  m.files["/etc/kavrik/empty.json"] = "# nothing\n\n";
  m.files["/etc/kavrik/last.json"] = "  {\"user\": \"x\"}  ";
  const std::string top =
      "// top\n{\n  \"tunnels\": [\n%tunnels/web.json\n%empty.json\n%last.json\n  ],\n"
      "  \"log\": \"one \\\n          two \\\n          three\"\n}\n";
  IncludeReader reader = std::ref(m);
  Result<std::string> plain = preprocessWith(top, "/etc/kavrik/config.json", reader);
  ASSERT_TRUE(plain) << plain.error().text;
  // The top file is passed as text and is not read through the reader; it is added only so that
  // the loop can look up bytes whose place lies in it.
  m.files["/etc/kavrik/config.json"] = top;
  for (size_t offset = 0; offset < plain->size(); ++offset) {
    SCOPED_TRACE(offset);
    std::optional<SourcePlace> place = placeOf(top, "/etc/kavrik/config.json", reader, offset);
    ASSERT_TRUE(place);
    // Checked before the indexing below, because operator[] would silently insert an empty file
    // for an unknown path.
    ASSERT_TRUE(m.files.count(place->path)) << place->path;
    EXPECT_EQ(byteAt(m.files[place->path], *place), static_cast<unsigned char>((*plain)[offset]))
        << placeName(*place);
  }

  // Some places exactly (where a piece of text first occurs), the end of the text and past it.
  const std::pair<std::string, std::string> cases[] = {
      {"{  \"tunnels\"", "line 2, column 1 of file /etc/kavrik/config.json"},
      {"{  \"listen\"", "line 2, column 1 of file /etc/kavrik/tunnels/web.json"},
      {"c: d", "line 6, column 15 of file /etc/kavrik/tunnels/web.json"},  // continued
      {"{\"user\"", "line 1, column 3 of file /etc/kavrik/last.json"},
      {"  ],", "line 7, column 1 of file /etc/kavrik/config.json"},
      {"three", "line 10, column 11 of file /etc/kavrik/config.json"},  // continued
  };
  // Lines and columns count from 1. The text c: d stands on the sixth line of web.json after 14
  // blanks, so its column is 15; the skipped blanks of a continued line still count towards the
  // column.
  for (const auto& [piece, name] : cases) {
    SCOPED_TRACE(name);
    const size_t at = plain->find(piece);
    ASSERT_NE(at, std::string::npos);
    std::optional<SourcePlace> place = placeOf(top, "/etc/kavrik/config.json", reader, at);
    ASSERT_TRUE(place);
    EXPECT_EQ(placeName(*place), name);
  }
  std::optional<SourcePlace> end = placeOf(top, "/etc/kavrik/config.json", reader, plain->size());
  ASSERT_TRUE(end);
  EXPECT_EQ(placeName(*end), "line 11, column 2 of file /etc/kavrik/config.json");
  EXPECT_FALSE(placeOf(top, "/etc/kavrik/config.json", reader, plain->size() + 1));
}

TEST(PlaceOf, EndOfTheText) {
  MemoryFiles m;
  m.files["/d/in.json"] = "[1,\n2]\n# after\n";
  IncludeReader reader = std::ref(m);
  const struct {
    const char* name;
    std::string text;
    std::string end;
  } cases[] = {
      {"empty text", "", "line 1, column 1 of file /d/top"},
      {"only comments and blanks", "# a\n\n  // b\n", "line 1, column 1 of file /d/top"},
      {"after the last byte, trailing blanks dropped", "{\n  \"a\": 1  \t\r\n\n# c\n",
       "line 2, column 9 of file /d/top"},
      {"after the last byte of an included file", "%in.json\n",
       "line 2, column 3 of file /d/in.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> plain = preprocessWith(c.text, "/d/top", reader);
    ASSERT_TRUE(plain) << plain.error().text;
    std::optional<SourcePlace> end = placeOf(c.text, "/d/top", reader, plain->size());
    ASSERT_TRUE(end);
    EXPECT_EQ(placeName(*end), c.end);
  }
  // A text that no longer preprocesses has no places after the failing line.
  m.files["/d/in.json"] = "[1,\n]";
  // The first line of in.json supplies the bytes at offsets 0 to 2, so the comma at 2 still has a
  // place. Offset 3 needs the second line, where ] after a comma is refused.
  EXPECT_TRUE(placeOf("%in.json\n", "/d/top", reader, 2));
  EXPECT_FALSE(placeOf("%in.json\n", "/d/top", reader, 3));
}

// Gives each test its own new directory, with write() to fill it, and removes the whole tree
// afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kavrik-pre-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent directories and returns the full path, which tests use both as the
  // including file's name and in expected messages. The temporary stream is closed at the end of
  // its statement, so the text is on file before the preprocessor opens it.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = fs::path(dir_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string dir_;
};

TEST_F(TempDir, IncludedFilesReadFromDisk) {
  write("tunnels/web.json", "{\n  \"listen\": {}\n}");
  const std::string top = write("config.json", "{\n\"tunnels\": [\n%tunnels/web.json\n]\n}\n");
  Result<std::string> got = PreprocessJson("{\n\"tunnels\": [\n%tunnels/web.json\n]\n}\n", top);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "{\"tunnels\": [{  \"listen\": {}}]}");
}

TEST_F(TempDir, ErrorsInsideIncludesNameTheIncludedFile) {
  const std::string web = write("tunnels/web.json", "{\n  \"a\": 1,\n}");
  // config.json is not created here: PreprocessJson gets the text as an argument and uses this
  // path to resolve includes and to name the file in errors.
  const std::string top = dir_ + "/config.json";
  Result<std::string> got = PreprocessJson("# c\n\n[\n\n%tunnels/web.json\n]", top);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "Invalid right delimiter (}]) in line 3 of file " + web);

  // The including file's own numbering is not shifted by what it includes.
  write("tunnels/one.json", "\"a\"");
  got = PreprocessJson("[\n%tunnels/one.json\n\"b\"\n]", top);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "Invalid quotatine mark (\") in line 3 of file " + top);
}

TEST_F(TempDir, MissingIncludeKeepsItsDoesNotExistForm) {
  const std::string top = dir_ + "/config.json";
  for (const char* line : {"%missing.json", "% web.json"}) {
    SCOPED_TRACE(line);
    // web.json does exist, so the second name fails only because the blank after % is part of it.
    write("web.json", "1");
    Result<std::string> got = PreprocessJson(std::string("[\n") + line + "\n]", top);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().notExist);
    const std::string name = std::string(line).substr(1);
    EXPECT_EQ(got.error().text, "stat " + dir_ + "/" + name + ": No such file or directory");
  }
  // Missing deeper down: still the same form, passed up unchanged.
  write("a.json", "%b.json");
  Result<std::string> got = PreprocessJson("%a.json", top);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().notExist);
  EXPECT_EQ(got.error().text, "stat " + dir_ + "/b.json: No such file or directory");
}

TEST_F(TempDir, IncludeOfADirectoryIsRefused) {
  write("sub/x.json", "1");
  // An empty name, or one made only of slashes, resolves to the including file's own directory and
  // not to the root. In the third case trailing blanks are dropped first and then the slash,
  // leaving sub.
  const std::string top = dir_ + "/config.json";
  const std::pair<const char*, std::string> cases[] = {
      {"%", dir_}, {"%//", dir_}, {"  %sub/ ", dir_ + "/sub"}};
  for (const auto& [line, target] : cases) {
    SCOPED_TRACE(line);
    Result<std::string> got = PreprocessJson(std::string(line) + "\n", top);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, target + " isn't a file");
    EXPECT_FALSE(got.error().notExist);
  }
}

TEST_F(TempDir, IncludeCycleEndsWithAnError) {
  const std::string a = write("a.json", "[\n%b.json\n]");
  write("b.json", "\n\n%a.json");
  Result<std::string> got = PreprocessJson("%a.json", dir_ + "/config.json");
  ASSERT_FALSE(got);
  // Level 32 is b.json (odd levels are a.json).
  EXPECT_EQ(got.error().text, "Include nesting too deep in line 3 of file " + dir_ + "/b.json");
}

TEST_F(TempDir, IncludeOfANonRegularFileIsBounded) {
  if (::access("/dev/zero", R_OK) != 0) {
    GTEST_SKIP() << "no /dev/zero";
  }
  // Reading /dev/zero never reaches an end, so without a cap on the size this call would not
  // return.
  Result<std::string> got = PreprocessJson("%/dev/zero", dir_ + "/config.json");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "read /dev/zero: file too large");
}

}  // namespace
}  // namespace kavrik::config

namespace kavrik::config {
namespace {

TEST(PreprocessJson, AcceptsAnyBytes) {
  std::string binary;
  // 131 is odd, so i * 131 modulo 256 runs through all 256 byte values before repeating, and 4096
  // steps cover them 16 times.
  for (int i = 0; i < 4096; ++i) {
    binary += static_cast<char>((i * 131) & 0xff);
  }
  std::string vtabs;
  for (int i = 0; i < 200000; ++i) {
    vtabs += "\v\n";
  }
  // The third quote is at index 5, so the value column is 6 and the six blanks on each following
  // line are just enough to keep the group going.
  std::string group = "\"k\": \"a \\\n";
  for (int i = 0; i < 100000; ++i) {
    group += "      b \\\n";
  }
  group += "      c\"";
  const std::string inputs[] = {
      std::string(4 << 20, 'a'),  // one long line
      std::string(1 << 20, '\n'),
      std::string(1 << 20, ' '),
      vtabs,  // white space that the line end does not drop
      group,  // a long continued group
      "\"\"\"\n\"\n\"\"\"\"\"\"\\ \\\n \"",
      binary,
  };
  for (const std::string& in : inputs) {
    Result<std::string> got = preprocessWith(in, "/x/c.json", noFiles);
    // Success and failure are both acceptable for these inputs. An error must name the file,
    // except when a line was taken as an include and noFiles refused it, since that message has
    // another form.
    if (!got && !got.error().notExist) {
      EXPECT_NE(got.error().text.find(" of file /x/c.json"), std::string::npos) << got.error().text;
    }
  }
}

}  // namespace
}  // namespace kavrik::config
