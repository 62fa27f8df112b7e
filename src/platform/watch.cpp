/*
 * Compares the current work with what the previous pass stored and turns the differences into
 * notices and their display text. A run gone from the working list has its state looked up, and an
 * approval is news when its id was not stored. The stored runs and approvals are replaced at the
 * end of a pass, after the comparison has used them.
 */
#include "platform/watch.hpp"

namespace mv::platform {

std::pair<std::string, std::string> notice_text(const WatchNotice& n, bool show_names) {
  const std::string hidden = "Open Morrowvane to see it.";
  switch (n.kind) {
    case WatchNotice::Kind::finished: return {"An agent finished", show_names ? n.label : hidden};
    case WatchNotice::Kind::failed: return {"An agent failed", show_names ? n.label : hidden};
    case WatchNotice::Kind::approval: break;
  }
  return {n.from_flow ? "A flow needs an approval" : "An agent needs an approval",
          show_names ? n.label + ": " + n.summary : hidden};
}

std::vector<WatchNotice> WatchMemory::step(
    const std::vector<runs::PendingApproval>& approvals, const std::vector<WorkingRun>& working,
    const std::function<std::optional<std::string>(const std::string& id)>& state_of) {
  std::vector<WatchNotice> out;
  if (primed_) {
    std::set<std::string> still;
    for (const auto& r : working) still.insert(r.id);
    for (const auto& [id, label] : runs_) {
      if (still.count(id)) continue;
      // An empty answer equals neither word, so a run that cannot be found is dropped without a
      // notice.
      const auto state = state_of(id);
      if (state == "done") out.push_back({WatchNotice::Kind::finished, label, "", false});
      else if (state == "failed") out.push_back({WatchNotice::Kind::failed, label, "", false});
    }
    for (const auto& a : approvals) {
      if (approvals_.count(a.id)) continue;
      std::string label = a.source;
      if (a.session_id) {
        // The previous pass's labels come first, since the run may have left the working list by
        // now; if neither knows it, the source stays as the label.
        if (auto it = runs_.find(*a.session_id); it != runs_.end()) {
          label = it->second;
        } else {
          for (const auto& r : working)
            if (r.id == *a.session_id) label = r.label;
        }
      }
      out.push_back({WatchNotice::Kind::approval, label, a.summary, !a.session_id.has_value()});
    }
  }
  runs_.clear();
  for (const auto& r : working) runs_[r.id] = r.label;
  approvals_.clear();
  for (const auto& a : approvals) approvals_.insert(a.id);
  primed_ = true;
  return out;
}

}  // namespace mv::platform
