// The flow document: its readers and writers, the graph helpers, validation, and the small
// pure pieces of node execution (templates, idea seeds).

#include <gtest/gtest.h>

#include "flows/files.hpp"
#include "flows/model.hpp"
#include "flows/runner.hpp"

namespace mv::flows {
namespace {

// Checks the flow model by calling its functions directly, with no commands, database or data
// folder. Text becomes a Flow through Flow::from_text and goes back through serialize or
// serialize_file, while the graph and validation tests build nodes and edges by hand. The
// remaining tests cover the built-in templates, the text pieces that nodes use when they run, and
// file names. read() is for text that must parse: on failure it records the error and gives an
// empty Flow, so the test goes on without touching a missing value.
Flow read(const std::string& text) {
  auto f = Flow::from_text(text);
  EXPECT_TRUE(f) << f.error();
  return f ? *f : Flow{};
}

TEST(FlowReading, DefaultsAndRoundTripKeepWholeNumbersAsFloats) {
  EXPECT_EQ(read("{}").serialize(), R"({"name":"Untitled flow","nodes":[],"edges":[]})");
  Flow f = read(R"({"name":"n","nodes":[{"id":"a","kind":"start","x":10,"y":2.5,"config":{"title":"T","text":"hi"}}]})");
  // Settings come back sorted by key; 10 keeps a fraction part.
  EXPECT_EQ(f.serialize(),
            R"({"name":"n","nodes":[{"id":"a","kind":"start","x":10.0,"y":2.5,"config":{"text":"hi","title":"T"}}],"edges":[]})");
  // The file form must read back to the same flow, so the two are compared in compact form.
  EXPECT_EQ(read(f.serialize_file()).serialize(), f.serialize());
  // A node without config is accepted and gets an empty map.
  EXPECT_EQ(read(R"({"nodes":[{"id":"a","kind":"merge","x":0,"y":0}]})").nodes[0].config.size(), 0u);
}

// Kind names are case-sensitive, config values must be strings, and a repeated key is refused
// rather than the last one winning. A null name is an error although a missing one gets the
// default.
TEST(FlowReading, RefusalsNameTheProblem) {
  struct Case {
    std::string text;
    std::string part;  // what the message holds
  } cases[] = {
      {R"({"nodes":[{"id":"a","kind":"Prompt","x":0,"y":0}]})",
       "unknown variant `Prompt`, expected one of `start`, `prompt`, `agent`, `router`, `skill`, `idea`, `merge`, "
       "`gate`, `shell`, `output`"},
      {R"({"nodes":[{"id":"a","y":0}]})", "missing field `kind`"},
      {R"({"nodes":[{"id":"a","kind":"shell","x":0,"y":0,"config":{"continueOnError":true}}]})", "invalid type"},
      {R"({"name":null})", "invalid type: null"},
      {R"({"edges":[{"id":"e","from":"a","to":"b"}]})", "missing field `from_port`"},
      {R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"nodes":[{"id":"a","id":"b","kind":"start","x":0,"y":0}]})", "duplicate field `id`"},
      {R"({"nodes":[{"id":"a","kind":"start","x":"0","y":0}]})", "expected a number"},
      {"{", "line 1"},
      {R"({} x)", "line 1"},
  };
  // Only part of each message is compared, so the rest of its wording may change without breaking
  // a row.
  for (const auto& c : cases) {
    auto f = Flow::from_text(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_NE(f.error().find(c.part), std::string::npos) << c.text << " -> " << f.error();
  }
}

FlowNode node(std::string id, NodeKind kind, std::map<std::string, std::string> config = {}) {
  return FlowNode{std::move(id), kind, 0, 0, std::move(config)};
}

TEST(FlowGraph, PortsRoutesLabelsAndPruning) {
  // Routes are split at commas and trimmed, and blank pieces are dropped: " yes ", " ", "no" and
  // "" leave yes and no.
  auto router = node("r", NodeKind::router, {{"routes", " yes , ,no,"}});
  EXPECT_EQ(node_ports(router), (std::vector<std::string>{"yes", "no"}));
  // A router without routes has no ports at all; it does not fall back to "out".
  EXPECT_TRUE(node_ports(node("r2", NodeKind::router)).empty());
  EXPECT_TRUE(node_ports(node("o", NodeKind::output)).empty());
  // A title of blanks counts as none, so the label falls back to the kind's name.
  EXPECT_EQ(node_label(node("p", NodeKind::prompt, {{"title", "   "}})), "PROMPT");
  EXPECT_EQ(node_label(node("p", NodeKind::prompt, {{"title", "  Draft "}})), "Draft");
  EXPECT_EQ(node_label(node("g", NodeKind::gate)), "HUMAN GATE");

  Flow f;
  f.nodes = {node("s", NodeKind::start), router, node("o", NodeKind::output), node("p", NodeKind::prompt)};
  // Wire 1 leaves an OUTPUT, which has no ports, wire 2 leads to a missing node, and wire 3 uses a
  // port the router does not have. Wires 4 and 5 remain, in their old order.
  f.edges = {{"1", "o", "out", "p"}, {"2", "s", "out", "nowhere"}, {"3", "r", "out", "p"},
             {"4", "p", "out", "s"}, {"5", "r", "no", "p"}};
  prune_wires(f);
  ASSERT_EQ(f.edges.size(), 2u);
  EXPECT_EQ(f.edges[0].id, "4");  // a wire into START stays: validation refuses it
  EXPECT_EQ(f.edges[1].id, "5");
}

// Several rows hold more than one problem, to fix which is reported. A missing START comes before
// duplicate ids, and a missing wire end before a bad port.
TEST(FlowValidation, FirstProblemInOrder) {
  auto S = [](std::string id = "s") { return node(std::move(id), NodeKind::start); };
  auto P = [](std::string id, std::string title = "") {
    return title.empty() ? node(std::move(id), NodeKind::prompt) : node(std::move(id), NodeKind::prompt, {{"title", title}});
  };
  // The loop message names every node that could not be put in order, not just the ring. With a
  // and b feeding each other and b feeding sh, SHELL is named too, while START, which can run, is
  // not.
  struct Case {
    std::vector<FlowNode> nodes;
    std::vector<FlowEdge> edges;
    std::string error;  // empty: valid
  } cases[] = {
      {{}, {{"e", "a", "out", "b"}}, "The flow has no nodes."},
      {{P("a")}, {}, "Add a START node: it holds the text that kicks the flow off."},
      {{P("intro"), P("intro")}, {}, "Add a START node: it holds the text that kicks the flow off."},
      {{S(), P("intro"), P("intro")}, {}, "Two nodes share the id intro."},
      {{S(), P("a")}, {{"e1", "x", "out", "a"}, {"e2", "a", "bad", "s"}}, "A wire points at a node that does not exist."},
      {{S(), P("d", "Draft")}, {{"e", "d", "out", "s"}}, "START has no input port, so Draft cannot be wired into it."},
      {{S(), P("a")}, {{"e", "a", "yes", "s2"}, }, "A wire points at a node that does not exist."},
      {{S(), P("a"), P("b")}, {{"e", "a", "yes", "b"}}, "PROMPT has no output port \"yes\"."},
      {{S(), node("o", NodeKind::output), P("b")}, {{"e", "o", "out", "b"}}, "OUTPUT has no output port \"out\"."},
      {{S(), P("a"), P("b")}, {{"1", "s", "out", "a"}, {"2", "a", "out", "b"}, {"3", "b", "out", "a"}},
       "The flow has a loop (PROMPT, PROMPT). Flows must run one way, start to finish."},
      {{S(), P("a"), P("b"), node("sh", NodeKind::shell)},
       {{"1", "s", "out", "a"}, {"2", "a", "out", "b"}, {"3", "b", "out", "a"}, {"4", "b", "out", "sh"}},
       "The flow has a loop (PROMPT, PROMPT, SHELL). Flows must run one way, start to finish."},
      {{S(), P("a")}, {{"1", "a", "out", "a"}}, "The flow has a loop (PROMPT). Flows must run one way, start to finish."},
      {{S()}, {}, ""},
  };
  for (const auto& c : cases) {
    Flow f;
    f.nodes = c.nodes;
    f.edges = c.edges;
    auto r = validate(f);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(FlowValidation, OrderIsStableAndCountsEveryWire) {
  Flow f;
  f.nodes = {node("p", NodeKind::prompt), node("s", NodeKind::start)};
  f.edges = {{"e", "s", "out", "p"}};
  // The result holds node indexes in running order: s sits at index 1 but must run before p at
  // index 0.
  EXPECT_EQ(*validate(f), (std::vector<std::size_t>{1, 0}));

  Flow g;
  g.nodes = {node("s", NodeKind::start), node("m", NodeKind::merge),
             node("r", NodeKind::router, {{"routes", "yes,no"}})};
  g.edges = {{"1", "s", "out", "r"}, {"2", "r", "yes", "m"}, {"3", "r", "no", "m"}};
  // Two wires join r to m, so m waits for two arrivals. Counting them as one on only one side of
  // the bookkeeping would leave m released early or never. The order is s, r, m, hence 0, 2, 1.
  EXPECT_EQ(*validate(g), (std::vector<std::size_t>{0, 2, 1}));
}

TEST(BuiltinTemplates, ElevenThatReadValidateAndRoundTripByteForByte) {
  auto all = files::builtin_templates();
  ASSERT_EQ(all.size(), 11u);
  EXPECT_EQ(all.front().id, "builtin.idea-build");
  EXPECT_EQ(all.back().id, "builtin.shadow-council");
  auto text = json::parse(files::builtin_text());
  ASSERT_TRUE(text);
  // The shipped text is exactly what the writer gives for it.
  EXPECT_EQ(json::write_pretty(*text) + "\n", std::string(files::builtin_text()));
  // The parsed text and the template list are matched by index, so both must keep the same order.
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& t = all[i];
    EXPECT_EQ(t.category, "BUILT-IN");
    EXPECT_FALSE(t.file);
    EXPECT_EQ(t.flow.name, t.name);
    EXPECT_TRUE(validate(t.flow)) << t.id;
    EXPECT_EQ(json::write_pretty((*text)[i]["flow"]), t.flow.serialize_file()) << t.id;
    // Pruning changes the flow in place, so it works on a copy. An equal wire count means that no
    // shipped wire dangles.
    Flow pruned = t.flow;
    prune_wires(pruned);
    EXPECT_EQ(pruned.edges.size(), t.flow.edges.size()) << t.id;
  }
}

TEST(NodePieces, TemplatesAndIdeaSeeds) {
  using runner::fill_input;
  // A blank template passes the input through, every {{input}} is replaced, and a template without
  // the placeholder gets the input appended after an empty line.
  EXPECT_EQ(fill_input("  ", "hello"), "hello");
  EXPECT_EQ(fill_input("{{input}} and {{input}}", "x"), "x and x");
  EXPECT_EQ(fill_input("Summarise", "x"), "Summarise\n\nx");

  // Seeds are hexadecimal and must fit 64 bits: "1f" is 1 * 16 + 15 = 31, and sixteen f digits
  // give the maximum. A 1 followed by sixteen zeros is one too many and gives nullopt. One leading
  // plus is accepted, a minus is not.
  struct Seed {
    std::string text;
    std::optional<std::uint64_t> value;
  } seeds[] = {{"1f", 31}, {"+1F", 31}, {"0", 0}, {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
               {"zz", std::nullopt}, {"ffffffffffffffff", UINT64_MAX}, {"10000000000000000", std::nullopt}};
  for (const auto& s : seeds) EXPECT_EQ(runner::parse_hex_seed(s.text), s.value) << s.text;

  // Ties seeds to exact words, so reordering an ingredient list or changing how a seed picks from
  // it fails here.
  auto zero = runner::idea_ingredients(0);
  EXPECT_EQ(zero.domain, "sports betting odds");
  EXPECT_EQ(zero.twist, "fully offline");
  EXPECT_EQ(zero.constraint, "works on a phone");
  auto thirty_one = runner::idea_ingredients(31);
  EXPECT_EQ(thirty_one.domain, "dating");
  EXPECT_EQ(thirty_one.twist, "with daily streaks");
  EXPECT_EQ(thirty_one.constraint, "first dollar within 7 days");

  // A direction of blanks leaves out the whole section, heading included.
  EXPECT_EQ(runner::idea_prompt(zero, "   ").find("EXTRA DIRECTION"), std::string::npos);
  EXPECT_NE(runner::idea_prompt(zero, "remote teams").find("EXTRA DIRECTION FROM THE USER: remote teams\n"),
            std::string::npos);
}

TEST(FileNames, SanitiserAndCheck) {
  // Characters outside the allowed set are dropped, not replaced: both bytes of the accented
  // letter go, and a tab joins its neighbours. The cut at 80 comes before a last trim, so 79
  // letters and a blank end as 79. If nothing is left, the fallback is used.
  struct Case {
    std::string in, out;
  } cases[] = {{"Weekly report: draft 2.0!", "Weekly report draft 20"},
               {"  caf\xc3\xa9  au   lait ", "caf au lait"},
               {"a\tb", "ab"},
               {std::string(100, 'x'), std::string(80, 'x')},
               {std::string(79, 'x') + " yz", std::string(79, 'x')},  // no blank left at the cut
               {"***", "flow"},
               {"", "flow"},
               {"   ", "flow"}};
  for (const auto& c : cases) EXPECT_EQ(files::sanitize_name(c.in, "flow"), c.out) << c.in;
  for (const char* ok : {"Weekly report", "-", "flow_2"}) EXPECT_TRUE(files::check_file_name(ok)) << ok;
  // The sanitiser could not produce these names, as it trims the ends, collapses double blanks and
  // drops dots. The check refuses them instead of repairing them.
  for (const char* bad : {"", " x", "x ", "a  b", "Weekly report.json", "../x", "a/b"})
    EXPECT_FALSE(files::check_file_name(bad)) << bad;
}

}  // namespace
}  // namespace mv::flows
