// Identical lines from many hosts folded into one group each, with the hosts written as
// compact ranges. The work is bounded: past 1000 groups grouping is refused, and at most 1024
// distinct acknowledgement comments are remembered per group.
#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include "web/status/order.h"
#include "web/views/views.h"

namespace hivrel {

namespace {

constexpr size_t kMaxGroups = 1000;
constexpr size_t kMaxTrackedComments = 1024;
constexpr size_t kListedComments = 5;

// A group while the rows are walked; its texts point into the rows.
struct GroupBuild {
  statusGroup group;
  std::vector<std::string_view> hosts;
  std::unordered_set<std::string_view> seen_hosts;
  std::set<std::string_view> reporters;
  bool foreign = false;  // some line came from another host than its subject
  std::unordered_set<std::string_view> comments;
};

void countAck(GroupBuild& b, std::string_view comment) {
  statusGroup& g = b.group;
  ++g.ack;
  if (b.comments.contains(comment)) return;
  if (b.comments.size() >= kMaxTrackedComments) {
    ++g.ackmore;  // untracked, so counted every time it comes
    return;
  }
  b.comments.insert(comment);
  if (g.acks.size() < kListedComments) {
    g.acks.emplace_back(comment);
  } else {
    ++g.ackmore;
  }
}

bool naturalLess(std::string_view a, std::string_view b) { return naturalCompare(a, b, false); }

statusGroup finish(GroupBuild& b) {
  statusGroup g = std::move(b.group);
  std::stable_sort(b.hosts.begin(), b.hosts.end(), naturalLess);
  g.segs = hostlist::CompressSegments(std::vector<std::string>(b.hosts.begin(), b.hosts.end()));
  if (b.reporters.size() == 1) {
    g.rep = *b.reporters.begin();
  } else if (b.foreign) {
    g.reps.assign(b.reporters.begin(), b.reporters.end());
    std::stable_sort(g.reps.begin(), g.reps.end(), naturalLess);
  }
  return g;
}

}  // namespace

std::optional<std::vector<statusGroup>> groupRows(const std::vector<testRow>& rows) {
  using Key = std::tuple<uint8_t, std::string_view, std::string_view>;
  std::map<Key, size_t> places;
  std::vector<GroupBuild> builds;
  for (const testRow& r : rows) {
    auto [it, added] = places.try_emplace(Key{r.status, r.test, r.value}, builds.size());
    if (added) {
      if (builds.size() == kMaxGroups) return std::nullopt;
      GroupBuild& b = builds.emplace_back();
      b.group.status = r.status;
      b.group.test = r.test;
      b.group.value = r.value;
    }
    GroupBuild& b = builds[it->second];
    ++b.group.count;
    if (b.seen_hosts.insert(r.host).second) b.hosts.push_back(r.host);
    b.reporters.insert(r.reporter);
    if (r.reporter != r.host) b.foreign = true;
    if (!r.ack.empty()) countAck(b, r.ack);
  }

  std::vector<statusGroup> groups;
  groups.reserve(builds.size());
  for (GroupBuild& b : builds) groups.push_back(finish(b));
  std::stable_sort(groups.begin(), groups.end(), [](const statusGroup& a, const statusGroup& b) {
    if (naturalLessFold(a.test, b.test)) return true;
    if (naturalLessFold(b.test, a.test)) return false;
    if (a.status != b.status) return a.status < b.status;
    return naturalLess(a.value, b.value);
  });
  return groups;
}

std::vector<testRow> summarizedRows(const std::vector<testRow>& rows) {
  std::vector<testRow> out = rows;
  for (testRow& r : out) r.value = summarizeValue(r.test, r.value);
  return out;
}

std::pair<size_t, size_t> rowColWidths(const std::vector<testRow>& rows) {
  size_t host = 0, test = 0;
  for (const testRow& r : rows) {
    host = std::max(host, r.host.size());
    test = std::max(test, r.test.size());
  }
  return {host, test};
}

}  // namespace hivrel
