/*
 * Checks the scores by parsing small sources and comparing the results with hand-counted ones. The
 * helper measure picks the grammar from the path, parses the text and passes on the tree's root,
 * so a language test needs just a path, a source and line numbers. The sources carry their line
 * numbers as trailing comments, and the changed lines and expected starts refer to these, so
 * inserting a line shifts both. The last test builds very deep sources and measures one of them on
 * a thread with a small stack.
 */
#include "pelrin-core/src/complexity/complexity.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pelrin_core::complexity {
namespace {

// The results hold their own strings, so they stay valid after the tree is destroyed on return.
std::vector<FnComplexity> measure(std::string_view path, std::string_view text,
                                  const std::set<uint64_t>& lines) {
  std::optional<Lang> lang = syntax::language_for_path(path);
  // With no language there is nothing to parse; the null root shows that the function returns an
  // empty list without reading the tree.
  if (!lang) return changed_fn_complexity_in(path, TSNode{}, text, lines);
  std::optional<syntax::SyntaxTree> tree = syntax::SyntaxTree::parse(*lang, text);
  if (!tree) {
    // A failed parse is recorded but does not end the calling test; the empty list then trips its
    // size check.
    ADD_FAILURE() << "no tree for " << path;
    return {};
  }
  return changed_fn_complexity_in(path, tree->root(), text, lines);
}

// classify covers branches and match arms, outer a nested function next to a closure, ladder an
// else-if, and bump a method in an impl block. LIMIT and Counter supply changed lines that lie in
// no function.
constexpr std::string_view kRust =
    "use std::collections::HashMap;\n"                                          // 1
    "\n"                                                                        // 2
    "pub fn classify(map: &HashMap<String, u32>, key: &str) -> u8 {\n"          // 3
    "    if map.contains_key(key) && !key.is_empty() {\n"                       // 4
    "        return 0;\n"                                                       // 5
    "    }\n"                                                                   // 6
    "    match map.get(key) {\n"                                                // 7
    "        Some(0) => 1,\n"                                                   // 8
    "        Some(_) => 2,\n"                                                   // 9
    "        None => 3,\n"                                                      // 10
    "    }\n"                                                                   // 11
    "}\n"                                                                       // 12
    "\n"                                                                        // 13
    "fn outer(xs: &[i32]) -> i32 {\n"                                           // 14
    "    fn helper(x: i32) -> i32 {\n"                                          // 15
    "        if x > 0 { x } else { 0 }\n"                                       // 16
    "    }\n"                                                                   // 17
    "    let keep = |x: &i32| if *x > 1 || *x < -1 { true } else { false };\n"  // 18
    "    xs.iter().filter(keep).map(|x| helper(*x)).sum()\n"                    // 19
    "}\n"                                                                       // 20
    "\n"                                                                        // 21
    "fn ladder(n: u32) -> &'static str {\n"                                     // 22
    "    if n == 0 {\n"                                                         // 23
    "        \"zero\"\n"                                                        // 24
    "    } else if n == 1 {\n"                                                  // 25
    "        \"one\"\n"                                                         // 26
    "    } else {\n"                                                            // 27
    "        \"many\"\n"                                                        // 28
    "    }\n"                                                                   // 29
    "}\n"                                                                       // 30
    "\n"                                                                        // 31
    "const LIMIT: u32 = 10;\n"                                                  // 32
    "\n"                                                                        // 33
    "struct Counter { n: u32 }\n"                                               // 34
    "\n"                                                                        // 35
    "impl Counter {\n"                                                          // 36
    "    fn bump(&mut self) {\n"                                                // 37
    "        while self.n < LIMIT { self.n += 1; }\n"                           // 38
    "    }\n"                                                                   // 39
    "}\n";                                                                      // 40

TEST(ComplexityTest, RustIfWithAndThenThreeArmMatch) {
  auto fns = measure("src/lib.rs", kRust, {4, 9});
  ASSERT_EQ(fns.size(), 1u);
  EXPECT_EQ(fns[0],
            (FnComplexity{
                .name = "classify", .kind = "fn", .start = 3, .cyclomatic = 6, .cognitive = 2}));
  EXPECT_EQ(grade(fns[0].cyclomatic), "B");
  EXPECT_EQ(format_complexity_line("src/lib.rs", fns[0]),
            "- fn classify (src/lib.rs): cyclomatic 6, cognitive 2 \u2014 grade B");
}

// Cyclomatic for outer is 1 + if + || = 3. The closure adds no depth of its own, so its if weighs
// 1. If the helper's if leaked into outer, the scores would be 4 and 2.
TEST(ComplexityTest, RustNestedFnCountsForItselfButClosuresCountForTheirFunction) {
  // Line 19 lies in outer only: the nested helper's if is not outer's, the closure's if and || are.
  auto fns = measure("src/lib.rs", kRust, {19});
  ASSERT_EQ(fns.size(), 1u);
  EXPECT_EQ(
      fns[0],
      (FnComplexity{.name = "outer", .kind = "fn", .start = 14, .cyclomatic = 3, .cognitive = 1}));

  // A line of the nested fn measures it alone; lines of both measure both, ordered by start.
  fns = measure("src/lib.rs", kRust, {16, 18});
  ASSERT_EQ(fns.size(), 2u);
  EXPECT_EQ(fns[0].name, "outer");
  EXPECT_EQ(
      fns[1],
      (FnComplexity{.name = "helper", .kind = "fn", .start = 15, .cyclomatic = 2, .cognitive = 1}));
}

// The grammar puts the second if inside the else of the first, one level deeper. The final else is
// no decision point, so cyclomatic is 1 plus the two ifs.
TEST(ComplexityTest, RustElseIfIsANestedIf) {
  auto fns = measure("src/lib.rs", kRust, {25});
  ASSERT_EQ(fns.size(), 1u);
  EXPECT_EQ(fns[0].name, "ladder");
  EXPECT_EQ(fns[0].cyclomatic, 3u);
  EXPECT_EQ(fns[0].cognitive, 3u);  // 1 for the if, 2 for the else-if at depth 1
}

// Lines are looked up at column 0, so an indented function is found only from the lines after its
// signature. The first check puts all the outside lines into one call: a single wrong hit would
// make the list non-empty.
TEST(ComplexityTest, LinesOutsideFunctionsAndIndentedSignaturesYieldNothing) {
  // A top-level const, a struct, line 0, a line past the end, and the signature line of an
  // indented method (column 0 lies in the impl's body, before the method).
  EXPECT_TRUE(measure("src/lib.rs", kRust, {0, 1, 32, 34, 37, 500}).empty());
  auto fns = measure("src/lib.rs", kRust, {38});
  ASSERT_EQ(fns.size(), 1u);
  EXPECT_EQ(
      fns[0],
      (FnComplexity{.name = "bump", .kind = "fn", .start = 37, .cyclomatic = 2, .cognitive = 1}));
  // A path without a known language gives nothing, whatever the lines.
  EXPECT_TRUE(measure("src/lib.c", kRust, {4}).empty());
}

// Each reported function gets its name in another way: scan from its declaration, pick from a
// variable, onClick from an object key, render from an assignment and update from a method. The
// forEach callback is the one with no name.
constexpr std::string_view kJs =
    "export function scan(rows, limit) {\n"                              // 1
    "  while (rows.length > 0) {\n"                                      // 2
    "    for (const row of rows.splice(0, limit)) {\n"                   // 3
    "      if (row.skip) continue;\n"                                    // 4
    "    }\n"                                                            // 5
    "  }\n"                                                              // 6
    "}\n"                                                                // 7
    "\n"                                                                 // 8
    "const pick = (opts) =>\n"                                           // 9
    "  opts.value ?? opts.fallback ?? null;\n"                           // 10
    "items.forEach((item) => {\n"                                        // 11
    "  if (item.done) return;\n"                                         // 12
    "});\n"                                                              // 13
    "\n"                                                                 // 14
    "const handlers = {\n"                                               // 15
    "  onClick: function () {\n"                                         // 16
    "    return this.enabled ? 1 : 0;\n"                                 // 17
    "  },\n"                                                             // 18
    "};\n"                                                               // 19
    "\n"                                                                 // 20
    "module.exports.render = function () {\n"                            // 21
    "  try { draw(); } catch (e) { if (e.fatal || e.code) throw e; }\n"  // 22
    "};\n"                                                               // 23
    "\n"                                                                 // 24
    "class View {\n"                                                     // 25
    "  update(state) {\n"                                                // 26
    "    switch (state.kind) {\n"                                        // 27
    "      case 'a': return 1;\n"                                        // 28
    "      case 'b': return 2;\n"                                        // 29
    "      default: return 0;\n"                                         // 30
    "    }\n"                                                            // 31
    "  }\n"                                                              // 32
    "}\n";                                                               // 33

// onClick is 1 + ternary = 2, with cognitive 0 because a ternary does not nest. render is 1 +
// catch + if + || = 4, with a weight of 1 for the catch and 2 for the if inside it. update is 1 +
// two cases = 3.
TEST(ComplexityTest, JavaScriptFunctionsAndHowTheyAreNamed) {
  // Line 1 is the signature at column 0, which lies in the export statement before the function.
  auto fns = measure("web/app.js", kJs, {1, 4, 10, 12, 17, 22, 28, 29});
  ASSERT_EQ(fns.size(), 5u);
  // An if in a for in a while: 1 + 2 + 3.
  EXPECT_EQ(fns[0],
            (FnComplexity{
                .name = "scan", .kind = "function", .start = 1, .cyclomatic = 4, .cognitive = 6}));
  // Nullish coalescing is no branch; the arrow takes its constant's name.
  EXPECT_EQ(
      fns[1],
      (FnComplexity{.name = "pick", .kind = "fn", .start = 9, .cyclomatic = 1, .cognitive = 0}));
  // The anonymous callback of line 12 is not reported; a pair's key names a function expression.
  EXPECT_EQ(fns[2],
            (FnComplexity{
                .name = "onClick", .kind = "fn", .start = 16, .cyclomatic = 2, .cognitive = 0}));
  // The left side of an assignment names it; catch and if nest, || counts.
  EXPECT_EQ(fns[3], (FnComplexity{.name = "module.exports.render",
                                  .kind = "fn",
                                  .start = 21,
                                  .cyclomatic = 4,
                                  .cognitive = 3}));
  // Each case is a branch but the default is not; the switch nests once.
  EXPECT_EQ(fns[4],
            (FnComplexity{
                .name = "update", .kind = "method", .start = 26, .cyclomatic = 3, .cognitive = 1}));
}

// A TypeScript class field has another node kind than a JavaScript one, and the arrow bound to it
// takes the field's name without the private modifier.
TEST(ComplexityTest, TypeScriptFieldArrowAndGenerator) {
  constexpr std::string_view kTs =
      "export class Store {\n"                                     // 1
      "  private load = async (id: string): Promise<void> => {\n"  // 2
      "    if (!id || id.length > 64) return;\n"                   // 3
      "  };\n"                                                     // 4
      "}\n"                                                        // 5
      "function* ids(n: number) {\n"                               // 6
      "  for (let i = 0; i < n; i++) yield i;\n"                   // 7
      "}\n";                                                       // 8
  auto fns = measure("src/store.ts", kTs, {3, 7});
  ASSERT_EQ(fns.size(), 2u);
  // 1 + if + || = 3; the > comparison is a binary expression too, but its operator does not count.
  // An arrow is labelled fn.
  EXPECT_EQ(
      fns[0],
      (FnComplexity{.name = "load", .kind = "fn", .start = 2, .cyclomatic = 3, .cognitive = 1}));
  // The loop is the only branch, and its i < n comparison adds nothing. A generator declaration is
  // labelled function like a plain one.
  EXPECT_EQ(fns[1],
            (FnComplexity{
                .name = "ids", .kind = "function", .start = 6, .cyclomatic = 2, .cognitive = 1}));
}

// An elif adds a branch but no nesting weight, unlike the else-if of the Rust test. norm sits in
// load's body, so its conditional expression would lift load from 7 to 8 if it leaked.
TEST(ComplexityTest, PythonBooleanOperatorsAndNestedDefs) {
  constexpr std::string_view kPy =
      "class Loader:\n"                               // 1
      "    def load(self, path, strict):\n"           // 2
      "        def norm(p):\n"                        // 3
      "            return p if p else '.'\n"          // 4
      "        if path and strict and self.ready:\n"  // 5
      "            for part in path.split('/'):\n"    // 6
      "                try:\n"                        // 7
      "                    self.read(part)\n"         // 8
      "                except OSError:\n"             // 9
      "                    pass\n"                    // 10
      "        elif strict:\n"                        // 11
      "            raise ValueError(path)\n"          // 12
      "        return norm(path)\n";                  // 13
  auto fns = measure("pkg/loader.py", kPy, {5, 2});
  ASSERT_EQ(fns.size(), 1u);
  // 1 + if + two boolean_operator nodes + for + except + elif; the nested def adds nothing.
  // Cognitive: if 1, for 2, except 3 (the try around it is no nesting structure).
  EXPECT_EQ(
      fns[0],
      (FnComplexity{.name = "load", .kind = "def", .start = 2, .cyclomatic = 7, .cognitive = 6}));
  // Only the signature line changed: column 0 lies in the class body, outside the method.
  EXPECT_TRUE(measure("pkg/loader.py", kPy, {2}).empty());
  fns = measure("pkg/loader.py", kPy, {4});
  ASSERT_EQ(fns.size(), 1u);
  // The conditional expression is a branch, giving 1 + 1 = 2, but no nesting structure, so
  // cognitive stays 0.
  EXPECT_EQ(
      fns[0],
      (FnComplexity{.name = "norm", .kind = "def", .start = 3, .cyclomatic = 2, .cognitive = 0}));
}

// Cognitive: the type switch weighs 1, the select beside it 1 and the if inside the select 2,
// making 4.
TEST(ComplexityTest, GoSwitchesAndSelect) {
  constexpr std::string_view kGo =
      "package main\n"                                      // 1
      "\n"                                                  // 2
      "func (s *Server) route(v any, ch chan int) int {\n"  // 3
      "\tswitch t := v.(type) {\n"                          // 4
      "\tcase int:\n"                                       // 5
      "\t\treturn t\n"                                      // 6
      "\tcase string:\n"                                    // 7
      "\t\treturn len(t)\n"                                 // 8
      "\t}\n"                                               // 9
      "\tselect {\n"                                        // 10
      "\tcase n := <-ch:\n"                                 // 11
      "\t\tif n > 0 && s != nil {\n"                        // 12
      "\t\t\treturn n\n"                                    // 13
      "\t\t}\n"                                             // 14
      "\t}\n"                                               // 15
      "\treturn 0\n"                                        // 16
      "}\n";                                                // 17
  auto fns = measure("cmd/server.go", kGo, {12});
  ASSERT_EQ(fns.size(), 1u);
  // 1 + two type cases + one communication case + if + &&.
  EXPECT_EQ(
      fns[0],
      (FnComplexity{.name = "route", .kind = "func", .start = 3, .cyclomatic = 6, .cognitive = 4}));
}

// The cases sit on both sides of each bound, as in 5 and 6 or 25 and 26, so an off-by-one in a
// comparison shows.
TEST(ComplexityTest, Grades) {
  struct Case {
    uint32_t cyclomatic;
    std::string_view grade;
  };
  for (Case c : {Case{1, "A"}, Case{5, "A"}, Case{6, "B"}, Case{10, "B"}, Case{11, "C"},
                 Case{15, "C"}, Case{16, "D"}, Case{25, "D"}, Case{26, "F"}, Case{400, "F"}}) {
    EXPECT_EQ(grade(c.cyclomatic), c.grade) << c.cyclomatic;
  }
}

// Runs `fn` on a thread with a small stack, where a native frame per tree level would overflow.
template <typename Fn>
void on_small_stack(Fn fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 256 KiB shared by 12000 levels leaves about 21 bytes each, too little for a native frame.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes, so the
  // callable travels through arg.
  auto run = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  // ASSERT_EQ returns from this helper only; if no thread starts, the caller goes on and its own
  // size check fails on the empty result.
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  // fn lives in this frame and the thread writes to the caller's locals, so the join must come
  // before returning.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Nesting as deep as a change likes is measured, not a crash: neither walk recurses per level.
TEST(ComplexityTest, DeeplyNestedFunctions) {
  constexpr size_t kBlocks = 12000;
  std::string blocks = "function deep() {\n" + std::string(kBlocks, '{') + "x;" +
                       std::string(kBlocks, '}') + "\n}\n";
  std::optional<syntax::SyntaxTree> tree =
      syntax::SyntaxTree::parse(syntax::Lang::JavaScript, blocks);
  ASSERT_TRUE(tree);
  std::vector<FnComplexity> measured;
  on_small_stack([&] {
    measured = changed_fn_complexity_in("deep.js", tree->root(), blocks, {1, 2});
  });
  ASSERT_EQ(measured.size(), 1u);
  EXPECT_EQ(measured[0], (FnComplexity{"deep", "function", 1, 1, 0}));

  constexpr uint32_t kIfs = 3000;
  std::string ifs = "function ladder(a) {\n";
  for (uint32_t i = 0; i < kIfs; ++i) ifs += "if (a) {\n";
  ifs += "a();\n";
  for (uint32_t i = 0; i < kIfs; ++i) ifs += "}\n";
  ifs += "}\n";
  measured = measure("ladder.js", ifs, {kIfs + 2});
  ASSERT_EQ(measured.size(), 1u);
  // Every if adds 1 plus the number of ifs around it.
  EXPECT_EQ(measured[0], (FnComplexity{"ladder", "function", 1, kIfs + 1, kIfs * (kIfs + 1) / 2}));
}

}  // namespace
}  // namespace pelrin_core::complexity
