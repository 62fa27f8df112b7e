/*
 * Pins down how JSON text is read, written and decoded into records, mostly by exact output
 * strings and exact error sentences. Several tests hold two routes against each other: the fast
 * reader against nlohmann's, the strict reader against the plain one, and a record's direct text
 * against the text of its tree. The later part builds values and texts nested tens of thousands of
 * levels deep, where recursion per level would exhaust the stack. The records and nesting helpers
 * used by a test stand just before it or its group.
 */
#include "base/json.hpp"
#include "base/json_append.hpp"
#include "base/json_record.hpp"
#include "base/json_record_text.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mv::json {
namespace {

// The table brackets the points where the notation changes. Small values stay positional down to
// 0.00001 and turn to an exponent at 1e-6; large ones stay positional at 1e15 and turn at 1e16. A
// whole number written positionally keeps ".0", so it reads back as a float and not as an integer,
// and 12.3e20 comes out with one digit before the point, as 1.23e21.
TEST(JsonNumbers, ShortestRoundTripForms) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0.7, "0.7"},
      {40.0, "40.0"},
      {1e-7, "1e-7"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e300, "1.5e300"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {5e-324, "5e-324"},
      {0.00996, "0.00996"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {12.3e20, "1.23e21"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.in), c.out) << c.in;
  // JSON has no form for NaN or infinity, so null stands in and the output stays valid JSON.
  EXPECT_EQ(format_double(std::nan("")), "null");
  EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
  // Every form reads back to the same double.
  for (const auto& c : cases) EXPECT_EQ(std::strtod(format_double(c.in).c_str(), nullptr), c.in);
}

// A plain widening of 0.1f to double would print as 0.10000000149011612, because the double keeps
// the float's rounding error. f32_value must yield the double whose shortest form is the float's
// own, here 0.1, and must let NaN through so that it still ends as null.
TEST(JsonNumbers, Float32WrittenInItsOwnShortestForm) {
  EXPECT_EQ(format_double(f32_value(0.1f)), "0.1");
  EXPECT_EQ(format_double(f32_value(0.35f)), "0.35");
  EXPECT_EQ(format_double(f32_value(1.0f)), "1.0");
  EXPECT_EQ(format_double(f32_value(std::numeric_limits<float>::quiet_NaN())), "null");
}

TEST(JsonWrite, CompactKeepsOrderAndEscapes) {
  Ordered o = Ordered::object();
  o["b"] = 1;
  o["a"] = "line\n\"q\"\x01 é";
  o["c"] = Ordered::array({nullptr, true, 2.0, -3});
  EXPECT_EQ(write(o), R"({"b":1,"a":"line\n\"q\"\u0001 é","c":[null,true,2.0,-3]})");
  EXPECT_EQ(write(to_sorted(o)), R"({"a":"line\n\"q\"\u0001 é","b":1,"c":[null,true,2.0,-3]})");
  EXPECT_EQ(write(Ordered::object()), "{}");
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one oversized escape, not as the byte 0xff and the letter b. The expected text is
  // split for the same reason.
  EXPECT_EQ(write(Ordered("a\xff"
                          "b")),
            "\"a\xEF\xBF\xBD"
            "b\"");  // never invalid UTF-8 out
  EXPECT_EQ(write(Ordered::array()), "[]");
}

// A written text goes out as it stands, wherever it sits; any other binary value is null.
TEST(JsonWrite, AWrittenTextIsPutOutAsItStands) {
  Ordered o = Ordered::object();
  o["ok"] = true;
  o["value"] = written(R"({"files":[{"path":"a \"b\""}],"note":null})");
  EXPECT_EQ(write(o), R"({"ok":true,"value":{"files":[{"path":"a \"b\""}],"note":null}})");
  EXPECT_EQ(write(written("[]")), "[]");
  EXPECT_EQ(write(Ordered::binary({1, 2, 3})), "null");
  EXPECT_EQ(write(Ordered::binary({1, 2, 3}, 7)), "null");
}

TEST(JsonParse, SortedFormAndDuplicates) {
  auto v = parse_sorted(R"({"b":1,"a":2})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), R"({"a":2,"b":1})");

  auto last = parse_sorted(R"({"a":1,"a":2})");
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(write(*last), R"({"a":2})");

  auto refused = parse(R"({"x":{"a":1,"a":2}})", {.refuse_duplicates = true});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("duplicate field `a`"), std::string::npos);
  // The same name in sibling objects is not a duplicate.
  EXPECT_TRUE(parse(R"([{"a":1},{"a":2}])", {.refuse_duplicates = true}).ok());

  // Large objects: the repeat is found early, late, and after the names were indexed; the
  // strict reader gives the same tree and the same parse errors as the plain one.
  auto members = [](int n, const std::string& extra) {
    // Each generated member ends in a comma, so `extra` must hold at least one member or the text
    // would be refused for its trailing comma. With n = 1 and dup = 0 the text is {"k0":0,"k0":0}.
    std::string t = "{";
    for (int i = 0; i < n; ++i) t += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return t + extra + "}";
  };
  // The sizes sit on both sides of 16 and then go far beyond it, and `dup` picks the first, a
  // middle and the last name. For n = 16 the repeated names are k0, k8 and k15.
  for (int n : {1, 15, 16, 17, 100}) {
    for (int dup : {0, n / 2, n - 1}) {
      auto r = parse(members(n, "\"k" + std::to_string(dup) + "\":0"), {.refuse_duplicates = true});
      ASSERT_FALSE(r.ok()) << n << " " << dup;
      EXPECT_EQ(r.error(), "duplicate field `k" + std::to_string(dup) + "`");
    }
    // The name k0 appears here at the top and in two sibling objects further down. None of these
    // is a repeat, so a reader that kept one set of names for the whole text would wrongly refuse
    // it.
    const std::string fine = members(n, R"("x":[{"k0":1},{"k0":[null,true,-1,2.5,"s"]}])");
    auto strict = parse(fine, {.refuse_duplicates = true});
    ASSERT_TRUE(strict.ok()) << strict.error();
    EXPECT_EQ(write(*strict), write(*parse(fine)));
    auto sorted = parse_sorted(fine, {.refuse_duplicates = true});
    ASSERT_TRUE(sorted.ok()) << sorted.error();
    EXPECT_EQ(write(*sorted), write(*parse_sorted(fine)));
  }
  // Not refused, a repeat in a large object keeps its first place and takes the last value.
  auto lax = parse(members(100, R"("k50":-7)"));
  ASSERT_TRUE(lax.ok());
  // The text has 101 members but only 100 names: the final k50 overwrites the value in the
  // existing slot, which has the fifty members k0 to k49 before it.
  EXPECT_EQ(lax->size(), 100u);
  EXPECT_EQ((*lax)["k50"], -7);
  EXPECT_EQ(std::next(lax->begin(), 50).key(), "k50");
  for (const char* bad : {R"({"a":1,})", R"({"a" 1})", "[1,2", R"({"a":1} x)", R"("\u12")", "", "nul"})
    EXPECT_EQ(parse(bad, {.refuse_duplicates = true}).error(), parse(bad).error()) << bad;
}

// The fast reader must give exactly what nlohmann's own reader gives (the same verdict, member
// order, values and number kinds), on hand-picked texts and on many broken copies of them.
template <class J>
bool same_tree(const J& a, const J& b) {
  // The kinds must be compared first, since nlohmann's == converts between number kinds and would
  // call 1 and 1.0 equal.
  if (a.type() != b.type()) return false;
  // Walks both objects in step, so a different member order counts as a difference. The size check
  // beforehand keeps `y` from running past its end.
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same_tree(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  // -0.0 == 0.0 holds for doubles, so the sign bit is compared separately to notice a lost minus
  // sign.
  if (a.is_number_float())
    return std::signbit(a.template get<double>()) == std::signbit(b.template get<double>()) && a == b;
  return a == b;
}

TEST(JsonParse, FastReaderAgreesWithNlohmann) {
  const std::vector<std::string> seeds = {
      R"({"id":"r1","results":[{"task_id":"t","cost":0.001,"n":18446744073709551615,"m":-9223372036854775808}],"x":null})",
      R"([1,-0,-0.0,1.5e3,1E-7,18446744073709551616,-9223372036854775809,0.1,true,false,null,"",{}])",
      R"({"a":1,"b":{"a":[2,{"a":3}]},"a":4,"c":"\u00e9\ud83d\ude00\n\t\"\\\/"})",
      "{\"caf\xc3\xa9\":\"\xe2\x82\xac \xf0\x9f\x98\x80\",\"k\\u0031\":[ 1 , 2 ]\t}\n",
      R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k3":33,"k17":17})",
      std::string(2048, ' ') + "\"" + std::string(3000, 'o') + "\"",
  };
  // Mixes JSON's punctuation, number and literal characters with control and non-ASCII bytes, so
  // that edits break the UTF-8 as well as the grammar.
  const std::string alphabet = std::string("\"\\{}[],:0-e.u1 ntf") + "\x80\xc3\xed\xa0\x01\xff";
  // A fixed seed and plain remainders make the edits the same on every run, so a failing text can
  // be reproduced. The standard distributions could give different sequences from one library to
  // another.
  std::mt19937 rng(20261226);
  auto check = [](const std::string& text) {
    // nlohmann's verdict, with this program's one extra rule: a byte order mark is refused.
    std::optional<Ordered> theirs;
    // An empty `theirs` means refused. The byte order mark is tested before the parse because
    // nlohmann would skip it and accept the text.
    try {
      if (text.rfind("\xEF\xBB\xBF", 0) != 0) theirs = Ordered::parse(text);
    } catch (const nlohmann::json::exception&) {}
    for (bool refuse : {false, true}) {
      auto ours = parse(text, {.refuse_duplicates = refuse});
      // nlohmann accepts repeated names, so a duplicate refusal has no counterpart to compare
      // with. The text may also have a syntax error later on that the strict reader never reached.
      // Any other refusal must still match.
      if (refuse && !ours.ok() && ours.error().rfind("duplicate field", 0) == 0) continue;
      ASSERT_EQ(ours.ok(), theirs.has_value()) << refuse << " " << text.substr(0, 120);
      auto sorted = parse_sorted(text, {.refuse_duplicates = refuse});
      ASSERT_EQ(sorted.ok(), ours.ok()) << text.substr(0, 120);
      if (!theirs) continue;
      EXPECT_TRUE(same_tree(*ours, *theirs)) << text.substr(0, 120);
      EXPECT_TRUE(same_tree(*sorted, Value::parse(text))) << text.substr(0, 120);
    }
  };
  for (const auto& seed : seeds) {
    check(seed);
    for (int i = 0; i < 3000; ++i) {
      std::string t = seed;
      // Makes one to three edits, each a replacement, an insertion or a removal. The check for an
      // empty text matters because the position is taken modulo the size, which must not be zero.
      for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !t.empty(); --edits) {
        const std::size_t at = rng() % t.size();
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
          case 0: t[at] = c; break;
          case 1: t.insert(at, 1, c); break;
          default: t.erase(at, 1); break;
        }
      }
      check(t);
    }
  }
}

TEST(JsonParse, WholeTextOnly) {
  EXPECT_TRUE(parse(" \t\r\n[1] \n").ok());
  EXPECT_FALSE(parse("[1] x").ok());
  EXPECT_FALSE(parse("").ok());
  EXPECT_FALSE(parse("\xEF\xBB\xBF[1]").ok());   // a byte order mark is not white space
  EXPECT_FALSE(parse("{\"a\":\"\xff\"}").ok());  // ill-formed UTF-8
  auto bad = parse("{");
  ASSERT_FALSE(bad.ok());
  // The error must be worded by this program, without the prefix nlohmann puts on its own
  // exception texts.
  EXPECT_EQ(bad.error().find("[json.exception"), std::string::npos);
}

TEST(JsonDecode, IntegerWidthsAndKinds) {
  // Dereferences the result unchecked, so it is only for texts that parse.
  auto num = [](const char* t) { return *parse(t); };
  EXPECT_EQ(decode<std::uint64_t>(num("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(decode<std::uint32_t>(num("4294967295")), 4294967295u);
  EXPECT_EQ(decode<std::int64_t>(num("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(decode<double>(num("5")), 5.0);

  // Messages describe the value as parsed, not as typed: 1e2 is a float and shows as 100.0, and
  // 18446744073709551616, one past the u64 maximum, has already become a double. Only -1 is called
  // an invalid value, since its kind is right and just its range is wrong.
  struct Bad {
    const char* text;
    const char* message;
  } bad[] = {
      {"5.0", "invalid type: floating point `5.0`, expected u64"},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1e2", "invalid type: floating point `100.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"\"7\"", "invalid type: string \"7\", expected u64"},
      {"null", "invalid type: null, expected u64"},
  };
  for (const auto& b : bad) {
    try {
      decode<std::uint64_t>(num(b.text));
      ADD_FAILURE() << b.text;
    } catch (const DecodeError& e) { EXPECT_STREQ(e.what(), b.message); }
  }
  // Each number is exactly one past the largest value of its target type, so a narrowing cast
  // would wrap it silently instead of throwing.
  EXPECT_THROW(decode<std::uint32_t>(num("4294967296")), DecodeError);
  EXPECT_THROW(decode<std::int8_t>(num("128")), DecodeError);
  EXPECT_THROW(decode<std::int64_t>(num("9223372036854775808")), DecodeError);
}

TEST(JsonLookup, PathsOfKeysAndIndexes) {
  const Ordered v = *parse(R"({"choices":[{"delta":{"content":"hi"}}],"n":1})");
  ASSERT_NE(at_path(v, {"choices", "0", "delta", "content"}), nullptr);
  EXPECT_EQ(*at_path(v, {"choices", "0", "delta", "content"}), "hi");
  // An empty path gives the root itself, compared by address: the result points into `v` and is
  // not a copy.
  EXPECT_EQ(at_path(v, {}), &v);
  // An index must be in range and in plain decimal form: the array has one element, so "1" is past
  // the end, while "01", "-1" and "" are not indexes at all. A step into a number or to an absent
  // member also gives nullptr.
  for (auto path : {std::initializer_list<std::string_view>{"choices", "1"},
                    {"choices", "01"},
                    {"choices", "-1"},
                    {"choices", ""},
                    {"n", "x"},
                    {"missing"}}) {
    EXPECT_EQ(at_path(v, path), nullptr);
  }
}

struct Sample {
  std::string role;
  std::optional<std::uint64_t> total;
  std::vector<std::string> tags;
  // The name given to Fields is what a type error reports as expected. Braced initializers run
  // left to right, so a missing role is reported before the later members are looked at.
  static Sample from_json(const Ordered& v) {
    Fields f(v, "struct Sample");
    return Sample{f.req<std::string>("role"), f.opt<std::uint64_t>("total"),
                  f.opt_or<std::vector<std::string>>("tags", {})};
  }
};

// A record with a member for its own side only: the form's `unsent` keeps it out of the text and
// out of what is read back, whatever the text says.
struct Tally {
  std::string name;
  int count = 0;
  bool cut = false;
};
// Boost.Describe sees only the members listed here, so a new member must be added to this list as
// well as to the struct.
BOOST_DESCRIBE_STRUCT(Tally, (), (name, count, cut))
constexpr Form json_form(const Tally*) { return {.what = "a tally", .unsent = "cut"}; }

TEST(JsonRecord, AnUnsentMemberIsNeitherWrittenNorRead) {
  EXPECT_EQ(write(write_record(Tally{"docs", 3, true})), R"({"name":"docs","count":3})");
  const Tally back = read_record<Tally>(*parse(R"({"name":"docs","count":3,"cut":true})"));
  EXPECT_EQ(back.name, "docs");
  EXPECT_EQ(back.count, 3);
  EXPECT_FALSE(back.cut);
}

// A record holding a list of records, as a stored run holds its events.
struct Entry {
  std::string text;
  std::optional<double> cost;
  float share = 0;
};
// Entry declares no json_form, unlike Tally and Log, so a record described by its member list
// alone is covered too.
BOOST_DESCRIBE_STRUCT(Entry, (), (text, cost, share))
struct Log {
  std::vector<Entry> entries;
  std::optional<std::string> note;
  bool flagged = false;
  Tally tally;
  std::vector<std::string> names;
  int hidden = 0;
};
BOOST_DESCRIBE_STRUCT(Log, (), (entries, note, flagged, tally, names, hidden))
constexpr Form json_form(const Log*) { return {.omitted = "note flagged", .unsent = "hidden"}; }

TEST(JsonRecord, TheRecordsTextIsWhatItsTreeWrites) {
  // The cases cover a Log of defaults only, one with every member set, and one with text that
  // needs escaping or repair. Note and flagged, named in the form's `omitted`, appear both set and
  // unset.
  const Log cases[] = {
      {},
      {{{"a", std::nullopt, 0.1f}}, "set", true, {"t", 1, true}, {"x"}, 7},
      {{{"quote \" and \\ and \n", 2.5, 1.0f}, {std::string("bad \xff byte"), 1e-7, 0}, {"\u00e9t\u00e9", {}, 3}},
       std::nullopt,
       false,
       {},
       {"", "two"},
       1},
  };
  for (const auto& c : cases) EXPECT_EQ(write_record_text(c), write(write_record(c)));
}

TEST(JsonDecode, RecordsRequiredOptionalAndNull) {
  // A null total counts as absent, the missing tags fall back to the default, and the unknown
  // member extra is ignored.
  auto s = decode<Sample>(*parse(R"({"role":"user","total":null,"extra":1})"));
  EXPECT_EQ(s.role, "user");
  EXPECT_FALSE(s.total.has_value());
  EXPECT_TRUE(s.tags.empty());

  auto missing = try_decode<Sample>(*parse(R"({"total":3})"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `role`");

  auto not_obj = try_decode<Sample>(*parse("[]"));
  ASSERT_FALSE(not_obj.ok());
  EXPECT_EQ(not_obj.error(), "invalid type: a sequence, expected struct Sample");

  // A null in a required field is a type error and not a missing field, so the two cases keep
  // separate messages.
  auto null_required = try_decode<Sample>(*parse(R"({"role":null})"));
  ASSERT_FALSE(null_required.ok());
  EXPECT_EQ(null_required.error(), "invalid type: null, expected a string");

  auto nested = try_decode<std::vector<Sample>>(*parse(R"([{"role":"a","tags":["x",1]}])"));
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "invalid type: integer `1`, expected a string");
}

}  // namespace

// ---- deep nesting --------------------------------------------------------------------------
// Values nested far deeper than any reader accepts must neither crash a reader nor the writer,
// the converters or the destructor (each of those once recursed per level).

std::string nested_text(std::size_t depth, std::string_view open, std::string_view close, std::string_view inner) {
  // `depth` counts repetitions, not levels: an `open` with two brackets gives twice as many
  // levels. `close` must list its brackets innermost first, as "]}" does for "{\"a\":[", and may
  // be empty for an unfinished text.
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// An array nested `depth` deep around 1, built without recursion.
Ordered nested_value(std::size_t depth) {
  Ordered v = 1;
  for (std::size_t i = 0; i < depth; ++i) {
    Ordered a = Ordered::array();
    // Moving hands over the whole inner value at each step. A copy would walk all the levels built
    // so far, every time round.
    a.push_back(std::move(v));
    v = std::move(a);
  }
  return v;
}

TEST(JsonDepth, ReadersRefuseDeepTextsWithASentence) {
  constexpr std::size_t kDeep = 50'000;
  const std::string cases[] = {
      nested_text(kDeep, "[", "]", "1"),
      // A deep member followed by another member: the case where the ordered object once copied
      // the deep member recursively while making room for the next one.
      "{\"a\":" + nested_text(kDeep, "{\"x\":", "}", "1") + ",\"b\":2}",
      nested_text(kDeep, "[", "", ""),  // deep and unfinished
      nested_text(kMaxDepth + 1, "[", "]", ""),
  };
  for (const auto& text : cases) {
    auto ordered = parse(text);
    ASSERT_FALSE(ordered.ok());
    EXPECT_EQ(ordered.error(), kTooDeepText);
    EXPECT_EQ(ordered.code(), ErrorCode::invalid);
    auto sorted = parse_sorted(text);
    ASSERT_FALSE(sorted.ok());
    EXPECT_EQ(sorted.error(), kTooDeepText);
    // The strict reader counts the nesting as it reads.
    EXPECT_EQ(parse(text, {.refuse_duplicates = true}).error(), kTooDeepText);
    EXPECT_EQ(parse_sorted(text, {.refuse_duplicates = true}).error(), kTooDeepText);
  }
}

TEST(JsonDepth, TheLimitItselfAndBracketsInStringsAreAccepted) {
  auto at_limit = parse(nested_text(kMaxDepth, "[", "]", "1"));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  auto strict_at_limit = parse(nested_text(kMaxDepth - 1, "{\"a\":[", "]}", "1"), {.refuse_duplicates = true});
  EXPECT_FALSE(strict_at_limit.ok());  // 2 × 127 levels
  // Objects and arrays share one count: each repetition opens two levels, so half the limit in
  // repetitions lands exactly on it.
  EXPECT_TRUE(parse(nested_text(kMaxDepth / 2, "{\"a\":[", "]}", "1"), {.refuse_duplicates = true}).ok());
  EXPECT_TRUE(parse(nested_text(kMaxDepth, "[", "]", "1"), {.refuse_duplicates = true}).ok());
  // Brackets inside strings, also after escaped quotes and backslashes, are not nesting.
  const std::string strings = "[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\\\\\", \"]]\"]";
  // Only the outer array nests. The scan must not take \" for the end of the string, nor let the
  // escaped backslash before the closing quote hide that quote; either slip would count brackets
  // wrongly.
  EXPECT_FALSE(nests_deeper_than(strings, 1));
  auto parsed = parse(strings);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ((*parsed)[1], "]]");
  EXPECT_TRUE(parse(strings, {.refuse_duplicates = true}).ok());
}

TEST(JsonDepth, WriterConvertersAndDestructorTakeAnyDepth) {
  constexpr std::size_t kDeep = 100'000;
  const std::string expected = nested_text(kDeep, "[", "]", "1");
  {
    // The inner block makes the destructors run within the test, so a destructor that recursed per
    // level would fail here.
    const Ordered v = nested_value(kDeep);
    EXPECT_EQ(write(v), expected);
    const Value sorted = to_sorted(v);
    EXPECT_EQ(write(sorted), expected);
    const Ordered back = to_ordered(sorted);
    EXPECT_EQ(write(back), expected);
  }  // all three destroyed here
  // Objects with a deep member and a later one, indented.
  Ordered obj = Ordered::object();
  obj.get_ref<Ordered::object_t&>().reserve(2);  // nlohmann would copy "a" recursively to grow
  obj["a"] = nested_value(kDeep);
  obj["b"] = 2;
  const Value sorted = to_sorted(obj);
  // Eight characters are enough to show that the deep member survived the conversion and still
  // comes first.
  EXPECT_EQ(write(sorted).substr(0, 8), "{\"a\":[[[");
  const std::string pretty = write_pretty(nested_value(2));
  EXPECT_EQ(pretty, "[\n  [\n    1\n  ]\n]");
}

}  // namespace mv::json
