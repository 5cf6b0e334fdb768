/*
 * Pins down how a file, a line and a source text become a fingerprint, from the search for the
 * innermost definition through white-space normalisation to the final digest. Five small sources
 * are held as constants, and a table of files, lines and expected names runs over them, asking
 * both the free functions and a ParsedSource kept for that file. The later tests compare
 * fingerprints of moved, edited or undecodable text, and so state when two findings count as the
 * same. Line numbers are 1-based and tied to the exact layout of the constants, so a line added to
 * one shifts the cases below it.
 */
#include "tolva-core/src/converge/fingerprint.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace tolva_core::converge::fingerprint {
namespace {

// What hash_normalised gives when no text is left after white space is dropped. It is not the same
// as an empty hash, which marks a finding without a line or a source.
constexpr std::string_view kEmptyTextHash = "e3b0c44298fc1c149afbf4c8";

const std::string kRust = R"(use std::fmt;

mod inner {
    pub fn helper() -> u32 {
        7
    }
}

pub struct Point {
    x: i32,
}

enum Shape {
    Dot,
}

trait Area {
    fn area(&self) -> f64;
}

impl Point {
    fn new() -> Self {
        Point { x: 0 }
    }
}

impl fmt::Display for Point {
    fn fmt(&self, f: &mut fmt::Formatter) -> fmt::Result {
        let show = |v: i32| v + 1;
        write!(f, "{}", show(self.x))
    }
}

macro_rules! square {
    ($x:expr) => {
        $x * $x
    };
}
)";

const std::string kPython = R"(import os

class Store:
    def get(self, key):
        return key

    @staticmethod
    def make():
        def inner():
            return 1
        return inner

handler = lambda x: x
)";

const std::string kJavaScript = R"(import fs from "fs";

function load(path) {
  return fs.readFileSync(path);
}

class Cache {
  lookup(key) {
    return this.map.get(key);
  }
}

function* ids() {
  yield 1;
}

const run = () => {
  return load("x");
};
)";

const std::string kTypeScript = R"(interface Options {
  verbose: boolean;
}

type Id = string | number;

function parse(text: string): Id {
  return text;
}
)";

const std::string kTsx = R"(export function Badge(props: { label: string }) {
  return <span className="badge">{props.label}</span>;
}
)";

// One question to the table: the definition expected around a line, where no name means that none
// may be found. The source is a pointer, so cases share one text and its address can serve in the
// map key below.
struct Case {
  std::string_view file;
  const std::string* source;
  uint64_t line;
  std::optional<std::string_view> name;
};

TEST(EnclosingDefinition, FindsTheInnermostDefinitionInEachLanguage) {
  const Case cases[] = {
      // Rust: every kind of item, impl blocks named by their type, closures walked past.
      {"src/lib.rs", &kRust, 1, std::nullopt},  // a use declaration
      {"src/lib.rs", &kRust, 3, "inner"},
      {"src/lib.rs", &kRust, 5, "helper"},
      {"src/lib.rs", &kRust, 10, "Point"},
      {"src/lib.rs", &kRust, 14, "Shape"},
      {"src/lib.rs", &kRust, 18, "Area"},
      {"src/lib.rs", &kRust, 23, "new"},
      {"src/lib.rs", &kRust, 22, "Point"},  // first line of an indented method: the impl
      {"src/lib.rs", &kRust, 29, "fmt"},    // inside a closure
      {"src/lib.rs", &kRust, 28, "Point"},
      {"src/lib.rs", &kRust, 36, "square"},
      {"src/lib.rs", &kRust, 40, std::nullopt},  // past the last line
      {"src/lib.rs", &kRust, 0, std::nullopt},
      {"Lib.RS", &kRust, 5, "helper"},  // extensions match in any case
      // Python: decorated definitions are walked past, nested functions win.
      {"store.py", &kPython, 1, std::nullopt},
      {"store.py", &kPython, 3, "Store"},
      {"store.py", &kPython, 4, "Store"},  // first line of an indented method: the class
      {"store.py", &kPython, 5, "get"},
      {"store.py", &kPython, 7, "Store"},  // the decorator
      {"store.py", &kPython, 8, "Store"},
      {"store.py", &kPython, 10, "inner"},
      {"store.py", &kPython, 11, "make"},
      {"store.py", &kPython, 13, std::nullopt},  // a lambda is not a definition
      // JavaScript under every extension it goes by; arrow functions are not definitions.
      {"load.js", &kJavaScript, 4, "load"},
      {"load.mjs", &kJavaScript, 4, "load"},
      {"load.cjs", &kJavaScript, 4, "load"},
      {"load.jsx", &kJavaScript, 4, "load"},
      {"load.js", &kJavaScript, 8, "Cache"},
      {"load.js", &kJavaScript, 9, "lookup"},
      {"load.js", &kJavaScript, 14, "ids"},
      {"load.js", &kJavaScript, 18, std::nullopt},
      {"load.js", &kJavaScript, 1, std::nullopt},
      // TypeScript and TSX.
      {"types.ts", &kTypeScript, 2, "Options"},
      {"types.ts", &kTypeScript, 5, "Id"},
      {"types.ts", &kTypeScript, 8, "parse"},
      {"Badge.tsx", &kTsx, 2, "Badge"},
      // Languages without an entry, and names without an extension.
      {"main.go", &kRust, 5, std::nullopt},
      {"README.md", &kRust, 5, std::nullopt},
      {"Makefile", &kRust, 5, std::nullopt},
      {".rs", &kRust, 5, std::nullopt},
      {"src.rs/lib", &kRust, 5, std::nullopt},
      {"dir/..rs", &kRust, 5, "helper"},
      {"lib.\xff", &kRust, 5, std::nullopt},
  };
  // One parse per file answers every line as a fresh parse per line does.
  std::map<std::pair<std::string_view, const std::string*>, ParsedSource> parsed;
  // A definition is looked up from column 0 of the line. That is why the first line of an indented
  // method belongs to the block around it, while a top-level definition is found from its own
  // first line.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line));
    std::optional<Definition> def = enclosing_definition(c.file, *c.source, c.line);
    // Builds the ParsedSource when the file and source first appear and returns the existing one
    // afterwards, so later cases are answered from the parse already made. Map entries do not
    // move, which keeps the reference valid.
    const ParsedSource& once =
        parsed.try_emplace({c.file, c.source}, std::string(c.file), *c.source).first->second;
    std::optional<Definition> from_once = once.enclosing_definition(c.line);
    // Compared before the name is looked at, so the fallback to the line's own text is covered for
    // cases without a definition as well.
    EXPECT_EQ(once.identify(c.line).fingerprint(), fingerprint(c.file, c.line, *c.source));
    if (!c.name) {
      // The name is streamed only if the check fails, and then the optional does hold a value.
      EXPECT_FALSE(def.has_value()) << def->name;
      EXPECT_FALSE(from_once.has_value()) << from_once->name;
      continue;
    }
    // Stops the test here, since the next check reads through the optional.
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->name, *c.name);
    ASSERT_TRUE(from_once.has_value());
    EXPECT_EQ(from_once->name, *c.name);
    EXPECT_EQ(from_once->text, def->text);
  }
}

TEST(EnclosingDefinition, TextIsTheWholeDefinition) {
  std::optional<Definition> def = enclosing_definition("store.py", kPython, 10);
  ASSERT_TRUE(def.has_value());
  // The text begins at the definition's first token, so its first line has lost its indentation
  // while the following lines keep theirs.
  EXPECT_EQ(def->text, "def inner():\n            return 1");

  def = enclosing_definition("src/lib.rs", kRust, 23);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->text, "fn new() -> Self {\n        Point { x: 0 }\n    }");
}

TEST(HashNormalised, OnlyWhiteSpaceRunsAreIgnored) {
  EXPECT_EQ(hash_normalised(""), kEmptyTextHash);
  // White space at the start sets no pending space and a trailing run is never written out, so
  // blank text hashes like empty text.
  EXPECT_EQ(hash_normalised(" \n\t\r\n "), kEmptyTextHash);
  const std::string expected = "712c7854a5ee0eb872cf7b3b";
  // One line, wrapped lines, tabs with CR LF and doubled blanks, and Unicode spaces such as the
  // no-break space all reduce to the first spelling.
  for (std::string_view same :
       {"fn main() { run(); }", "fn main() {\n    run();\n}\n",
        "\r\n\tfn  main()\r\n{ run();\n\n\n}", "fn\u00a0main()\u2003{\u3000run();\u2028}"}) {
    EXPECT_EQ(hash_normalised(same), expected) << same;
  }
  // A run of white space shrinks to one space but does not vanish, so a space where there was none
  // before changes the hash.
  EXPECT_NE(hash_normalised("fn main() { run (); }"), expected);
  EXPECT_NE(hash_normalised("fn main() { run(); } "), hash_normalised("fn main() { run(); }."));
}

TEST(Fingerprint, MatchesTheKnownDigests) {
  // With no symbol and no hash the digest covers the file name followed by the two NUL separators.
  EXPECT_EQ((Identity{.file = "a.rs", .symbol = std::nullopt, .hash = ""}).fingerprint(),
            "f2fb7641103ac408a0d77843");
  const std::string source = "fn main() {\n    run();\n}\n";
  // Column 0 of all three lines lies within main, so they share one identity. Its hash equals the
  // one in the white-space test because the text normalises to the same line.
  for (uint64_t line : {1, 2, 3}) {
    Identity id = identify("src/main.rs", line, source);
    EXPECT_EQ(id.file, "src/main.rs");
    EXPECT_EQ(id.symbol, "main");
    EXPECT_EQ(id.hash, "712c7854a5ee0eb872cf7b3b");
    EXPECT_EQ(id.fingerprint(), "d4d018fda517ca38e881e390");
    EXPECT_EQ(fingerprint("src/main.rs", line, source), "d4d018fda517ca38e881e390");
  }
}

TEST(Fingerprint, FollowsTheDefinitionNotTheLine) {
  const std::string before =
      "def total(items):\n    s = 0\n    for i in items:\n        s += i\n"
      "    return s\n";
  const Fingerprint fp = fingerprint("calc.py", 4, before);
  // Another line of the same definition.
  EXPECT_EQ(fingerprint("calc.py", 2, before), fp);
  // The definition moved down and re-wrapped, the file otherwise grown.
  const std::string moved =
      "import sys\n\n\ndef total(items):\n    s = 0\n    for i in items:"
      "  s += i\n\n    return s\n\nprint(total(sys.argv))\n";
  EXPECT_EQ(fingerprint("calc.py", 6, moved), fp);
  // An edit far from the finding's line, but inside its definition.
  const std::string edited =
      "def total(items):\n    s = 0\n    for i in items:\n        s += i\n"
      "    return s + 0\n";
  EXPECT_NE(fingerprint("calc.py", 2, edited), fp);
  // Same definition in another file.
  EXPECT_NE(fingerprint("lib/calc.py", 4, before), fp);
}

TEST(Fingerprint, ImplBlocksOfOneTypeShareTheirSymbolButNotTheirHash) {
  Identity own = identify("src/lib.rs", 21, kRust);
  Identity display = identify("src/lib.rs", 27, kRust);
  EXPECT_EQ(own.symbol, "Point");
  EXPECT_EQ(display.symbol, "Point");
  EXPECT_NE(own.hash, display.hash);
  EXPECT_NE(own.fingerprint(), display.fingerprint());
}

TEST(Fingerprint, WithoutALineOrASourceTheFileAloneCounts) {
  // Symbol and hash keep their defaults, which is what identify returns when either the line or
  // the source is missing.
  const Fingerprint file_only = Identity{.file = "src/lib.rs"}.fingerprint();
  for (Identity id :
       {identify("src/lib.rs", std::nullopt, kRust), identify("src/lib.rs", 5, std::nullopt),
        identify("src/lib.rs", std::nullopt, std::nullopt)}) {
    EXPECT_EQ(id.symbol, std::nullopt);
    EXPECT_EQ(id.hash, "");
    EXPECT_EQ(id.fingerprint(), file_only);
  }
}

TEST(Fingerprint, OutsideEveryDefinitionTheLineItselfCounts) {
  const std::string go = "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(1)\n}\n";
  const std::string go_moved =
      "package main\n\nimport \"fmt\"\n\n// Entry.\nfunc main() {\n"
      "  fmt.Println(1)  \r\n}\n";
  const std::string go_edited =
      "package main\n\nimport \"fmt\"\n\nfunc main() {\n\tfmt.Println(2)\n}\n";
  Identity id = identify("main.go", 6, go);
  EXPECT_EQ(id.symbol, std::nullopt);
  EXPECT_EQ(id.hash, hash_normalised("fmt.Println(1)"));
  EXPECT_EQ(fingerprint("main.go", 7, go_moved), id.fingerprint());
  EXPECT_NE(fingerprint("main.go", 6, go_edited), id.fingerprint());

  // Top-level statements of a language with a grammar are identified the same way.
  const std::string py = "import os\nimport sys\n";
  EXPECT_EQ(identify("tool.py", 2, py).hash, hash_normalised("import sys"));
  EXPECT_EQ(fingerprint("tool.py", 2, "import sys\nimport os\n"), fingerprint("tool.py", 1, py));

  // Line 0 and a line past the end stand for the empty text, unlike a finding without a line.
  for (uint64_t line : {uint64_t{0}, uint64_t{9}, uint64_t{1} << 40}) {
    for (std::string_view file : {"main.go", "src/lib.rs", "notes"}) {
      SCOPED_TRACE(std::string(file) + ":" + std::to_string(line));
      Identity past = identify(file, line, go);
      EXPECT_EQ(past.symbol, std::nullopt);
      EXPECT_EQ(past.hash, kEmptyTextHash);
      // The digest of empty text is 24 digits, whereas a finding without a line has no hash at
      // all, so the two fingerprints differ.
      EXPECT_NE(past.fingerprint(), fingerprint(file, std::nullopt, go));
    }
  }
}

TEST(Fingerprint, BytesThatAreNotUtf8FallBackToTheLine) {
  // The definition's text cannot be taken as UTF-8, so the finding's own line identifies it.
  const std::string source = "fn main() {\n    let s = \"\xff\";\n    run();\n}\n";
  EXPECT_FALSE(enclosing_definition("src/main.rs", source, 3).has_value());
  Identity id = identify("src/main.rs", 3, source);
  EXPECT_EQ(id.symbol, std::nullopt);
  EXPECT_EQ(id.hash, hash_normalised("run();"));
  // Invalid bytes are hashed as they are.
  EXPECT_NE(hash_normalised("a\xff"), hash_normalised("a\xfe"));
  // The invalid byte is not white space, so it is kept while the blanks around the text are
  // trimmed.
  EXPECT_EQ(hash_normalised(" a\xff\n"), hash_normalised("a\xff"));
}

}  // namespace
}  // namespace tolva_core::converge::fingerprint
