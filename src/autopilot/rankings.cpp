/*
 * Ranks scored candidates by chains of comparisons, where each step decides only if the earlier
 * ones tied, and puts the winner into words. The local side runs from best_local through
 * known_good_order to quick_order; the free side filters cloud entries first and then sorts what
 * is left. Both rely on a missing value having a fixed place: an unlisted id ranks after the
 * listed ones and an unmeasured speed below a measured one. The helpers for ids cut off a provider
 * prefix before they compare or display a name. Nothing here changes the snapshot.
 */
#include "autopilot/rankings.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <re2/re2.h>

#include "base/unicode.hpp"

namespace mv::autopilot {

namespace {

// An id that is not in the list yields the list's size, so it sorts after the listed ids and ties
// with other unlisted ones.
std::size_t position(const std::vector<std::string>& list, const std::string& id) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), id) - list.begin());
}

// The -1 puts a model without a measurement below one measured at 0 tokens per second.
double lab_speed(const ScoredCandidate& c) { return c.lab_tokens_per_second.value_or(-1.0); }

// For agents an untested model (2) ranks ahead of one graded C or lower (3): a poor result counts
// against a model more than no result.
int agent_grade_class(const ScoredCandidate& c) {
  if (!c.lab_grade) return 2;
  if (*c.lab_grade == "A") return 0;
  if (*c.lab_grade == "B") return 1;
  return 3;
}

// Unlike for agents, an untested model shares class 2 with the low grades, so speed is compared
// next.
int chat_grade_class(const ScoredCandidate& c) {
  if (c.lab_grade && *c.lab_grade == "A") return 0;
  if (c.lab_grade && *c.lab_grade == "B") return 1;
  return 2;
}

std::weak_ordering by_bytes(const std::string& a, const std::string& b) {
  const int r = a.compare(b);
  return r < 0 ? std::weak_ordering::less : r > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

// Cuts at the last double colon, so the single colon of a size tag survives: "p::qwen3:14b" gives
// "qwen3:14b". An id without a double colon is returned whole.
std::string model_part(std::string_view id) {
  const auto pos = id.rfind("::");
  return std::string(pos == std::string_view::npos ? id : id.substr(pos + 2));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Accepts "8b", "1.5b" and the "a55b" form, where leading letters a are skipped and the rest up to
// the final b must be digits or dots. "vl" fails on its last letter.
bool is_size_tag(std::string_view part) {
  if (part.size() < 2 || part.back() != 'b') return false;
  if (!(std::isdigit(static_cast<unsigned char>(part.front())) || part.front() == 'a')) return false;
  std::size_t i = 0;
  while (i < part.size() && part[i] == 'a') ++i;
  for (; i + 1 < part.size(); ++i)
    if (!(std::isdigit(static_cast<unsigned char>(part[i])) || part[i] == '.')) return false;
  return true;
}

}  // namespace

json::Ordered AutopilotPick::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["model"] = model;
  o["reason"] = reason;
  o["source"] = source;
  return o;
}

const std::vector<std::string>& quick_models() {
  static const std::vector<std::string> list = {"ministral-3:8b", "llama3.2:3b", "qwen3.5:4b", "gemma4:e4b"};
  return list;
}

const std::vector<std::string>& builtin_free_models(AutopilotTask task) {
  static const std::vector<std::string> agent = {"nvidia/nemotron-3-ultra-550b-a55b:free",
                                                 "nvidia/nemotron-3.5-super-vl:free"};
  static const std::vector<std::string> other = {"nvidia/nemotron-3.5-lightning:free",
                                                 "nvidia/nemotron-3.5-super-vl:free"};
  return task == AutopilotTask::agent ? agent : other;
}

std::weak_ordering compare_ascending(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) {
    if (na && nb) return std::weak_ordering::equivalent;
    return na ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering compare_descending(double a, double b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  // Swapping the arguments alone would also reverse NaN and put it first, so pairs with a NaN keep
  // the ascending rule.
  if (na || nb) return compare_ascending(a, b);
  return compare_ascending(b, a);
}

double param_size(std::string_view id) {
  // The number must follow the start or a separator, with an optional e, and its b must not run on
  // into another letter. So "gemma4:e4b" gives 4 and "qwen3.5:4b" gives 4, not 3.5, while "8bit"
  // does not match. In "550b-a55b" the first match wins, giving 550.
  static const RE2 pattern(R"((?i)(?:^|[:\-_ /])e?(\d+(?:\.\d+)?)b(?:[^a-z]|$))");
  const std::string part = model_part(id);
  std::string number;
  // The largest double makes a model of unknown size sort after those with a known size, because
  // quick_order puts smaller models first.
  if (!RE2::PartialMatch(part, pattern, &number)) return std::numeric_limits<double>::max();
  char* end = nullptr;
  const double v = std::strtod(number.c_str(), &end);
  if (end == number.c_str() || std::isnan(v)) return std::numeric_limits<double>::max();
  return v;
}

std::weak_ordering quick_order(const ScoredCandidate& a, const ScoredCandidate& b) {
  // The quick list speaks only for untested models; once either side has a grade, the caller's
  // next comparison decides.
  if (a.lab_grade || b.lab_grade) return std::weak_ordering::equivalent;
  const auto& quick = quick_models();
  if (auto r = position(quick, a.id) <=> position(quick, b.id); r != 0) return r;
  return compare_ascending(param_size(a.id), param_size(b.id));
}

std::weak_ordering known_good_order(AutopilotTask task, const ScoredCandidate& a, const ScoredCandidate& b) {
  if (task == AutopilotTask::agent) {
    if (auto r = agent_grade_class(a) <=> agent_grade_class(b); r != 0) return r;
    // Speed outranks the known-good list, so that list matters only between equal speeds,
    // typically two untested models that both count as -1.
    if (auto r = compare_descending(lab_speed(a), lab_speed(b)); r != 0) return r;
    const auto& good = known_good_agent_models();
    if (auto r = position(good, a.id) <=> position(good, b.id); r != 0) return r;
  } else {
    if (auto r = chat_grade_class(a) <=> chat_grade_class(b); r != 0) return r;
    if (auto r = compare_descending(lab_speed(a), lab_speed(b)); r != 0) return r;
  }
  if (auto r = quick_order(a, b); r != 0) return r;
  // Ids break the last tie, so the result does not depend on the order in which candidates were
  // gathered.
  return by_bytes(a.id, b.id);
}

std::string local_reason(const ScoredCandidate& c) {
  std::vector<std::string> parts;
  if (c.lab_grade) {
    // A cloud model without a grade gets no remark about testing; the branch below covers only
    // local and remote runtimes.
    parts.push_back("Lab grade " + *c.lab_grade);
  } else if (c.on_this_computer || c.remote_runtime) {
    const auto& good = known_good_agent_models();
    const bool known = std::find(good.begin(), good.end(), c.id) != good.end();
    parts.emplace_back(known ? "known-good agent model, not Lab-tested" : "not Lab-tested");
  }
  if (c.lab_tokens_per_second && std::isfinite(*c.lab_tokens_per_second) && *c.lab_tokens_per_second > 0) {
    char buf[64];
    // The explicit round sends halves away from zero: 30.5 shows as 31, where the format alone
    // would normally print 30.
    std::snprintf(buf, sizeof buf, "%.0f tok/s", std::round(*c.lab_tokens_per_second));
    parts.emplace_back(buf);
  }
  if (c.on_this_computer) parts.emplace_back("local");
  else if (c.remote_runtime) parts.emplace_back("remote Ollama server, not on this computer");
  else parts.emplace_back("cloud");
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::optional<AutopilotPick> best_local(AutopilotTask task, const AutopilotCandidates& snap) {
  const AutopilotModeConfig rules = snap.settings.rules(AutopilotMode::local);
  auto list = admitted(task, snap, rules, true);
  if (list.empty()) return std::nullopt;
  std::stable_sort(list.begin(), list.end(), [&](const ScoredCandidate& a, const ScoredCandidate& b) {
    // With rank_by_speed on, a faster model wins whatever its grade: C at 60 tok/s beats A at 30.
    // Equal speeds, including two unmeasured ones, fall through to the usual order.
    if (rules.rank_by_speed) {
      if (auto r = compare_descending(lab_speed(a), lab_speed(b)); r != 0) return r < 0;
    }
    return known_good_order(task, a, b) < 0;
  });
  return AutopilotPick{list.front().id, local_reason(list.front()), "lab"};
}

// The list of names only ranks, it does not filter: a qualifying model that is not on it still
// comes back, after the listed ones. An empty result means that no cloud entry passed the checks.
std::vector<ScoredCandidate> free_cloud_models(AutopilotTask task, const AutopilotCandidates& snap,
                                               const std::optional<std::string>& excluded) {
  const AutopilotModeConfig rules = snap.settings.rules(AutopilotMode::free);
  const bool user_list = !rules.prefer.empty();
  const std::vector<std::string>& names = user_list ? rules.prefer : builtin_free_models(task);
  const bool tools_required = task == AutopilotTask::agent || rules.require_tools_chat;
  auto name_position = [&](const ScoredCandidate& c) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // A user's entry must equal the full id, while a built-in name matches on its base name, so
      // a provider prefix, letter case or ":free" ending makes no difference.
      if (user_list ? c.id == names[i] : base_name(c.id) == base_name(names[i])) return i;
    }
    return names.size();
  };
  std::vector<ScoredCandidate> out;
  for (auto& c : score_candidates(snap)) {
    if (!c.cloud) continue;
    const std::string part = model_part(c.id);
    // An id ending in ":free" needs allow_logging, even if its price is zero. Without that ending
    // the model must be marked as free by price, and allow_logging plays no part.
    if (part.size() > 4 && ends_with(part, ":free")) {
      if (!(c.cloud->openrouter && rules.allow_logging)) continue;
    } else if (!(c.cloud->openrouter && c.cloud->price_free)) {
      continue;
    }
    if (part == "openrouter/free" || part.rfind("stealth/", 0) == 0) continue;
    if (c.cloud->output_text == false) continue;
    // The two hints are read in opposite ways: text output is ruled out only by an explicit false,
    // but tools need an explicit true.
    if (tools_required && c.cloud->tools_hint != true) continue;
    if (!rules.admits(c)) continue;
    if (excluded && c.id == *excluded) continue;
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [&](const ScoredCandidate& a, const ScoredCandidate& b) {
    if (auto r = name_position(a) <=> name_position(b); r != 0) return r < 0;
    if (auto r = grade_rank(a) <=> grade_rank(b); r != 0) return r < 0;
    // The operands are swapped so the larger context comes first; an unknown length counts as 0
    // and goes last.
    if (auto r = b.context_length.value_or(0) <=> a.context_length.value_or(0); r != 0) return r < 0;
    return a.id < b.id;
  });
  return out;
}

std::string base_name(std::string_view id) {
  std::string part = model_part(id);
  // The ":free" ending is five characters long. Other tags stay, so "llama3.2:3b" keeps its ":3b".
  if (part.size() > 4 && ends_with(part, ":free")) part.resize(part.size() - 5);
  if (const auto slash = part.rfind('/'); slash != std::string::npos) part = part.substr(slash + 1);
  return unicode::to_lower(part);
}

std::string display_name(std::string_view id) {
  const std::string base = base_name(id);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto dash = base.find('-', start);
    parts.push_back(base.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string p = parts[i];
    // The first size tag ends the name: "nemotron-3-ultra-550b-a55b" becomes "Nemotron 3 Ultra".
    // The first word is exempt, so a name that starts with a size does not come out empty.
    if (i > 0 && is_size_tag(p)) break;
    // Words of one or two letters are taken as abbreviations and fully capitalised ("vl" to "VL");
    // a digit rules this out, so "3" goes through the other branch unchanged.
    const bool short_word = p.size() <= 2 && std::all_of(p.begin(), p.end(), [](char ch) {
                              return std::isalpha(static_cast<unsigned char>(ch)) != 0;
                            });
    if (short_word) {
      for (char& ch : p) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    } else if (!p.empty()) {
      p[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
    }
    if (i > 0) out += ' ';
    out += p;
  }
  return out;
}

// Untested names sit between the good and the poor grades: 2 if on the preference list, 3 if not,
// against 0 and 1 for A and B, 4 for C and 5 for any other grade.
int lab_rank(const std::map<std::string, lab::LabResult>& lab, const std::vector<std::string>& preference,
             const std::string& name) {
  const auto it = lab.find(name);
  if (it == lab.end()) return position(preference, name) < preference.size() ? 2 : 3;
  const std::string& g = it->second.grade;
  if (g == "A") return 0;
  if (g == "B") return 1;
  if (g == "C") return 4;
  return 5;
}

std::optional<std::string> best_lab_model(const std::map<std::string, lab::LabResult>& lab,
                                          const std::vector<std::string>& preference,
                                          const std::vector<std::string>& names) {
  std::optional<std::string> best;
  int best_rank = 0;
  std::size_t best_pos = 0;
  for (const auto& name : names) {
    const int rank = lab_rank(lab, preference, name);
    const std::size_t pos = position(preference, name);
    // Both comparisons are strict, so a full tie keeps the name met first. With an A-graded and an
    // untested preferred name, ranks 0 and 2, the A wins wherever it stands in the list.
    if (!best || rank < best_rank || (rank == best_rank && pos < best_pos)) {
      best = name;
      best_rank = rank;
      best_pos = pos;
    }
  }
  return best;
}

}  // namespace mv::autopilot
