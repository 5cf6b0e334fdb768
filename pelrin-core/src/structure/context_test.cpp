/*
 * Checks the structural context from the bottom up: symbols of single source texts, then the
 * joined output for files held in memory, then files read from a checkout on disk. The sample
 * sources number their lines in trailing comments, and the expected ranges refer to those numbers.
 * In the checkout tests the output itself tells whether a file was read: a symbol means it was
 * parsed, while a region line means it was skipped and only the diff spoke for it.
 */
#include "pelrin-core/src/structure/context.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/testing/git_repo.hpp"
#include "base/testing/temp_home.hpp"

namespace pelrin_core::structure {
namespace {

// Parses text as the language of path and looks up the lines. A missing language or tree is
// recorded as a failure here, because the empty result alone would satisfy a test that expects no
// symbols.
std::vector<Sym> symbols(std::string_view path, std::string_view text,
                         const std::set<uint64_t>& lines) {
  std::optional<Lang> lang = syntax::language_for_path(path);
  if (!lang) {
    ADD_FAILURE() << "no language for " << path;
    return {};
  }
  std::optional<syntax::SyntaxTree> tree = syntax::SyntaxTree::parse(*lang, text);
  if (!tree) {
    ADD_FAILURE() << "no tree for " << path;
    return {};
  }
  return symbols_in_tree(*lang, tree->root(), text, lines);
}

// A diff adding or touching the given new-side lines of one file, as one hunk per line with the
// label after its header.
std::string file_diff(std::string_view path,
                      const std::vector<std::pair<uint64_t, std::string>>& hunks) {
  // Each hunk replaces one line with one line, so old and new numbers agree. An empty label also
  // drops the space after the second @@.
  std::string out = fmt::format("diff --git a/{0} b/{0}\n--- a/{0}\n+++ b/{0}\n", path);
  for (const auto& [line, label] : hunks) {
    out += fmt::format("@@ -{0},1 +{0},1 @@{1}{2}\n-old\n+new\n", line, label.empty() ? "" : " ",
                       label);
  }
  return out;
}

// A generated union of a thousand members nests a thousand levels deep; every changed line still
// names the alias, once.
TEST(StructureTest, GeneratedUnionType) {
  std::string text = "// generated\nexport type Member =\n";
  std::set<uint64_t> lines;
  for (int i = 0; i < 1000; ++i) {
    text += fmt::format("  | \"member-{}\"\n", i);
    lines.insert(static_cast<uint64_t>(i) + 3);
  }
  text += "  ;\nexport const after = 1;\n";
  // The leading comment lies in no definition and must add nothing to the result.
  lines.insert(1);
  EXPECT_EQ(symbols("gen.d.ts", text, lines), (std::vector<Sym>{{"Member", "type", 2, 1003}}));
}

// Case is ignored and only the text after the last dot of the file name counts: "trailing." has
// none, and the dot in "v1.2/notes" belongs to a directory.
TEST(StructureTest, LanguageForPath) {
  struct Case {
    std::string_view path;
    std::optional<Lang> lang;
  };
  const Case cases[] = {
      {"src/main.rs", Lang::Rust}, {"src/MAIN.RS", Lang::Rust}, {"a.ts", Lang::TypeScript},
      {"a.mts", Lang::TypeScript}, {"a.cts", Lang::TypeScript}, {"ui/App.tsx", Lang::Tsx},
      {"a.js", Lang::JavaScript},  {"a.jsx", Lang::JavaScript}, {"a.mjs", Lang::JavaScript},
      {"a.cjs", Lang::JavaScript}, {"a.py", Lang::Python},      {"types.pyi", Lang::Python},
      {"cmd/main.go", Lang::Go},   {"Makefile", std::nullopt},  {"build/Makefile", std::nullopt},
      {"trailing.", std::nullopt}, {"lib.c", std::nullopt},     {"v1.2/notes", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(syntax::language_for_path(c.path), c.lang) << c.path;
}

// Holds definitions inside definitions and indented ones, which is where a lookup at column 0 and
// a lookup of the line's text would differ.
constexpr std::string_view kRust =
    "use std::io;\n"                                      // 1
    "\n"                                                  // 2
    "pub struct Server {\n"                               // 3
    "    port: u16,\n"                                    // 4
    "}\n"                                                 // 5
    "\n"                                                  // 6
    "impl Server {\n"                                     // 7
    "    const DEFAULT_PORT: u16 = 8080;\n"               // 8
    "\n"                                                  // 9
    "    pub fn start(&mut self) -> io::Result<()> {\n"   // 10
    "        self.port = Self::DEFAULT_PORT;\n"           // 11
    "        Ok(())\n"                                    // 12
    "    }\n"                                             // 13
    "}\n"                                                 // 14
    "\n"                                                  // 15
    "impl<T: Clone> From<T> for Server {\n"               // 16
    "    fn from(_: T) -> Self { Server { port: 0 } }\n"  // 17
    "}\n"                                                 // 18
    "\n"                                                  // 19
    "macro_rules! port {\n"                               // 20
    "    () => { 8080 };\n"                               // 21
    "}\n"                                                 // 22
    "\n"                                                  // 23
    "mod tests {\n"                                       // 24
    "    enum Mode { A, B }\n"                            // 25
    "}\n";                                                // 26

// The expected symbols follow from the node at column 0 of each line and the nearest named
// definition above it.
TEST(StructureTest, RustDefinitionsAroundChangedLines) {
  // Body lines of a method name the method; two of them give one symbol.
  EXPECT_EQ(symbols("src/server.rs", kRust, {11, 12}), (std::vector<Sym>{{"start", "fn", 10, 13}}));
  // A line of the impl block outside its functions names the impl by its type, and so does the
  // signature line of an indented method (column 0 lies before the method).
  EXPECT_EQ(symbols("src/server.rs", kRust, {8, 10}),
            (std::vector<Sym>{{"Server", "impl", 7, 14}}));
  EXPECT_EQ(symbols("src/server.rs", kRust, {16, 21, 24}),
            (std::vector<Sym>{
                {"Server", "impl", 16, 18}, {"port", "macro", 20, 22}, {"tests", "mod", 24, 26}}));
  // Lines outside any definition, line 0 and lines past the end give nothing; a struct's field
  // line names the struct.
  EXPECT_EQ(symbols("src/server.rs", kRust, {0, 1, 2, 4, 900}),
            (std::vector<Sym>{{"Server", "struct", 3, 5}}));
}

// Mixes exported and plain definitions with one default export that has no name.
constexpr std::string_view kTs =
    "import { api } from './api';\n"                       // 1
    "\n"                                                   // 2
    "export function load(id: string): Promise<Item> {\n"  // 3
    "  return api.get(id);\n"                              // 4
    "}\n"                                                  // 5
    "\n"                                                   // 6
    "export interface Item {\n"                            // 7
    "  id: string;\n"                                      // 8
    "}\n"                                                  // 9
    "\n"                                                   // 10
    "export default () => {\n"                             // 11
    "  return load('x');\n"                                // 12
    "};\n"                                                 // 13
    "\n"                                                   // 14
    "abstract class Base {\n"                              // 15
    "  run(): void {\n"                                    // 16
    "    this.step();\n"                                   // 17
    "  }\n"                                                // 18
    "}\n";                                                 // 19

// Covers the script table: a definition behind an export, a method inside a class, and code that
// belongs to no named definition.
TEST(StructureTest, ScriptDefinitionsThroughExportStatements) {
  // The lookup at column 0 of line 3 lands in the export statement, which stands for the function.
  EXPECT_EQ(symbols("web/items.ts", kTs, {3, 4}), (std::vector<Sym>{{"load", "function", 3, 5}}));
  EXPECT_EQ(symbols("web/items.ts", kTs, {8, 17}),
            (std::vector<Sym>{{"Item", "interface", 7, 9}, {"run", "method", 16, 18}}));
  EXPECT_TRUE(symbols("web/items.ts", kTs, {1, 11, 12}).empty());
  // An abstract class has a node kind of its own but shares the plain "class" label.
  EXPECT_EQ(symbols("web/items.ts", kTs, {15}), (std::vector<Sym>{{"Base", "class", 15, 19}}));
}

// Both languages use one label for functions and methods: "function" in Python, "func" in Go.
TEST(StructureTest, PythonAndGoDefinitions) {
  constexpr std::string_view kPy =
      "class Cache:\n"                       // 1
      "    def get(self, key):\n"            // 2
      "        return self.data.get(key)\n"  // 3
      "\n"                                   // 4
      "def build():\n"                       // 5
      "    return Cache()\n";                // 6
  EXPECT_EQ(symbols("pkg/cache.py", kPy, {2}), (std::vector<Sym>{{"Cache", "class", 1, 3}}));
  // A body line does reach the method, and results keep the order of the lines that found them.
  EXPECT_EQ(symbols("pkg/cache.py", kPy, {3, 5}),
            (std::vector<Sym>{{"get", "function", 2, 3}, {"build", "function", 5, 6}}));

  constexpr std::string_view kGo =
      "package store\n"                        // 1
      "\n"                                     // 2
      "type Store struct {\n"                  // 3
      "\titems map[string]int\n"               // 4
      "}\n"                                    // 5
      "\n"                                     // 6
      "func (s *Store) Get(k string) int {\n"  // 7
      "\treturn s.items[k]\n"                  // 8
      "}\n";                                   // 9
  // A field line climbs to the type's own node, and the method is named without its receiver.
  EXPECT_EQ(symbols("store/store.go", kGo, {4, 8}),
            (std::vector<Sym>{{"Store", "type", 3, 5}, {"Get", "func", 7, 9}}));
}

// A Rust function of cyclomatic number `branches + 1`: one if per branch.
std::string rust_fn(std::string_view name, int branches) {
  // The text takes branches + 3 lines: the signature, one per branch, the final value and the
  // brace. With 6 branches that is 9 lines, with 25 it is 28.
  std::string out = fmt::format("fn {}(x: i32) -> i32 {{\n", name);
  for (int i = 0; i < branches; ++i) out += fmt::format("    if x == {0} {{ return {0}; }}\n", i);
  out += "    0\n}\n";
  return out;
}

// The files are handed over in memory, so nothing is read from disk.
TEST(StructureTest, BuildContextJoinsSymbolsRegionsAndComplexity) {
  // seven.rs: a function of cyclomatic 7 (lines 1-9), then one of 26 (lines 10-37).
  std::string seven_and_26 = rust_fn("seven", 6) + rust_fn("twenty_six", 25);
  // Each section tests another path: calc.rs gives symbols, the Makefile has no language, main.ts
  // changes only unnamed code, and gone.rs is deleted, so it has no new side.
  std::string diff = file_diff("src/calc.rs", {{3, "fn seven(x: i32) -> i32 {"},
                                               {12, "fn twenty_six(x: i32) -> i32 {"}}) +
                     file_diff("Makefile", {{3, "all:"}}) +
                     file_diff("web/main.ts", {{12, "export default () => {"}, {12, ""}}) +
                     "diff --git a/gone.rs b/gone.rs\n--- a/gone.rs\n+++ /dev/null\n"
                     "@@ -1,1 +0,0 @@ fn gone() {\n-fn gone() {}\n";
  config::Config settings;
  std::vector<std::pair<ChangedFile, std::string>> files{
      {ChangedFile{.path = "src/calc.rs", .lines = {3, 12}, .lang = Lang::Rust}, seven_and_26},
      {ChangedFile{.path = "web/main.ts", .lines = {12}, .lang = Lang::TypeScript},
       std::string(kTs)},
  };
  // calc.rs is absent from the regions because its symbols cover it. The unlabelled second hunk of
  // main.ts and the deleted file add no region, and the function of cyclomatic 7 stays under the
  // default threshold.
  EXPECT_EQ(build_context(settings, diff, files),
            "Changed symbols:\n"
            "- src/calc.rs: fn seven (lines 1\u20139), fn twenty_six (lines 10\u201337)\n"
            "\n"
            "Changed regions:\n"
            "- Makefile: all:\n"
            "- web/main.ts: export default () => {\n"
            "\n"
            "Complexity of changed functions (cyclomatic / cognitive; grade A best, F worst):\n"
            "- fn twenty_six (src/calc.rs): cyclomatic 26, cognitive 25 \u2014 grade F");

  // Set to exactly the smaller function's number, to show that the bound is inclusive and that
  // functions keep their source order.
  settings.complexity_min_cyclomatic = 7;
  EXPECT_NE(build_context(settings, diff, files)
                .find("- fn seven (src/calc.rs): cyclomatic 7, cognitive 6 \u2014 grade B\n"
                      "- fn twenty_six"),
            std::string::npos);
  // Turning the metrics off removes the heading as well as the lines.
  settings.complexity_metrics = false;
  EXPECT_EQ(build_context(settings, diff, files).find("Complexity"), std::string::npos);

  // Only regions, or nothing at all.
  EXPECT_EQ(build_context(settings, file_diff("Makefile", {{3, "all:"}}), {}),
            "Changed regions:\n- Makefile: all:");
  // A hunk without a label gives no region, so with no files the whole context is empty.
  EXPECT_EQ(build_context(settings, file_diff("src/calc.rs", {{3, ""}}), {}), "");
}

// The diff names a.rs in two sections, apart from each other, and mixes in a text file and an
// image that have no language.
TEST(StructureTest, FileOrderAndAttemptableFiles) {
  std::string diff = file_diff("a.rs", {{1, ""}}) + file_diff("notes.txt", {{1, ""}}) +
                     file_diff("b.py", {{1, ""}}) + file_diff("a.rs", {{9, ""}}) +
                     "diff --git a/logo.png b/logo.png\nBinary files differ\n" +
                     file_diff("c.go", {{2, ""}});
  // The order keeps every path at its first appearance, whether or not it could be parsed.
  EXPECT_EQ(diff_file_order(diff),
            (std::vector<std::string>{"a.rs", "notes.txt", "b.py", "logo.png", "c.go"}));
  config::Config settings;
  settings.structural_max_files = 2;
  std::vector<ChangedFile> files = attemptable_files(settings, diff);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "a.rs");
  // The lines of both a.rs sections are gathered under its single entry.
  EXPECT_EQ(files[0].lines, (std::set<uint64_t>{1, 9}));
  // b.py takes the second place because notes.txt, having no language, never competes for one.
  EXPECT_EQ(files[1], (ChangedFile{.path = "b.py", .lines = {1}, .lang = Lang::Python}));
  // A limit of zero must end with an empty list rather than loop.
  settings.structural_max_files = 0;
  EXPECT_TRUE(attemptable_files(settings, diff).empty());

  // Files that show no line give their places to the ones after them, however many they are.
  std::string binaries;
  // These names have a language, so they become candidates, but a binary section shows no lines.
  for (std::string name : {"x.rs", "y.rs", "z.py"}) {
    binaries += "diff --git a/" + name + " b/" + name + "\nBinary files differ\n";
  }
  // The first pass covers x.rs and y.rs and yields nothing; the doubled second one reaches a.rs
  // and b.py.
  settings.structural_max_files = 2;
  files = attemptable_files(settings, binaries + diff);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "a.rs");
  EXPECT_EQ(files[1].path, "b.py");
  // Now the first pass spends itself on all three binaries, and the files taken come from the
  // second.
  settings.structural_max_files = 3;
  files = attemptable_files(settings, binaries + diff);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2], (ChangedFile{.path = "c.go", .lines = {2}, .lang = Lang::Go}));
}

// Gives each test a checkout holding one Rust file. It sits one level below the home directory,
// which leaves room beside it for files that are outside the checkout.
class LocalContextTest : public base::testing::HomeTest {
 protected:
  void SetUp() override {
    root_ = home() / "repo";
    std::filesystem::create_directories(root_ / "src");
    base::testing::write_file(root_ / "src/server.rs", std::string(kRust));
  }

  // Runs the whole path from diff to text against root_, with the file limit as the only setting
  // varied.
  std::string context(std::string_view diff, uint64_t max_files = 15) {
    config::Config settings;
    settings.structural_max_files = max_files;
    return structural_context_local(settings, root_, diff);
  }

  std::filesystem::path root_;
};

TEST_F(LocalContextTest, ReadsChangedFilesFromTheCheckout) {
  EXPECT_EQ(context(file_diff("src/server.rs", {{11, "impl Server {"}})),
            "Changed symbols:\n- src/server.rs: fn start (lines 10\u201313)");
}

TEST_F(LocalContextTest, PathsLeavingTheCheckoutAreNeverRead) {
  // Both paths resolve to a real Rust file, which would give a symbol if it were read.
  base::testing::write_file(home() / "outside.rs", std::string(kRust));
  // The link's own path looks ordinary, so only resolving it shows that it ends outside.
  std::filesystem::create_symlink(home() / "outside.rs", root_ / "src/link.rs");
  // A leading "..", one that climbs out after entering src, an absolute path and the link all
  // reach the same file.
  for (std::string path : {std::string("../outside.rs"), std::string("src/../../outside.rs"),
                           (home() / "outside.rs").string(), std::string("src/link.rs")}) {
    EXPECT_EQ(context(file_diff(path, {{11, "impl Server {"}})),
              "Changed regions:\n- " + path + ": impl Server {")
        << path;
  }
  // A link that stays inside the checkout is followed.
  std::filesystem::create_symlink("server.rs", root_ / "src/alias.rs");
  // The symbol is listed under the path in the diff, not under the link's target.
  EXPECT_EQ(context(file_diff("src/alias.rs", {{11, ""}})),
            "Changed symbols:\n- src/alias.rs: fn start (lines 10\u201313)");
}

TEST_F(LocalContextTest, UnreadableAndOversizedFilesKeepTheirRegions) {
  // Exactly 400000 bytes is parsed; one byte more is not.
  std::string fits(kRust);
  // Padding with newlines reaches the limit without moving a definition, so the range stays 10–13.
  fits.append(kMaxStructuralFileBytes - fits.size(), '\n');
  base::testing::write_file(root_ / "src/fits.rs", fits);
  base::testing::write_file(root_ / "src/big.rs", fits + "\n");
  EXPECT_EQ(context(file_diff("src/fits.rs", {{11, "impl Server {"}})),
            "Changed symbols:\n- src/fits.rs: fn start (lines 10\u201313)");
  EXPECT_EQ(context(file_diff("src/big.rs", {{11, "impl Server {"}})),
            "Changed regions:\n- src/big.rs: impl Server {");

  // Not UTF-8, a directory, a named pipe (which must not block the read) and a missing file.
  base::testing::write_file(root_ / "src/latin1.rs", "fn caf\xe9() {\n    let x = 1;\n}\n");
  // The .rs ending gives the directory a language, so it gets as far as the read.
  std::filesystem::create_directories(root_ / "src/dir.rs");
  // Asserted because, without the pipe, the case would pass as just another file that doesn't
  // exist. Opening a pipe with no writer normally waits, so a blocking read would hang the test
  // here.
  ASSERT_EQ(::mkfifo((root_ / "src/pipe.rs").c_str(), 0600), 0);
  for (std::string_view path : {"src/latin1.rs", "src/dir.rs", "src/pipe.rs", "src/missing.rs"}) {
    // All four kinds of failure end alike: no error, and the hunk label as the only trace of the
    // file.
    EXPECT_EQ(context(file_diff(path, {{2, "fn cafe() {"}})),
              fmt::format("Changed regions:\n- {}: fn cafe() {{", path))
        << path;
  }
}

// The limit is applied to the diff before anything is read, so a file that can't be read isn't
// replaced by the next one.
TEST_F(LocalContextTest, SkippedFilesStillTakeTheirPlace) {
  std::string diff = file_diff("src/missing.rs", {{1, "fn a() {"}}) +
                     file_diff("src/server.rs", {{11, "impl Server {"}});
  // With one place, missing.rs takes it and server.rs is never opened, which leaves both with
  // their regions.
  EXPECT_EQ(context(diff, 1),
            "Changed regions:\n- src/missing.rs: fn a() {\n- src/server.rs: impl Server {");
  // With two places server.rs is parsed too. Its symbols come first although it is second in the
  // diff, since the parts have a fixed order.
  EXPECT_EQ(context(diff, 2),
            "Changed symbols:\n- src/server.rs: fn start (lines 10\u201313)\n\n"
            "Changed regions:\n- src/missing.rs: fn a() {");
}

}  // namespace
}  // namespace pelrin_core::structure
