#include "lib/expo/gather.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"
#include "lib/expo/text.hpp"

namespace corvane::expo {
namespace {

// Orders samples by label values, label by label in label-name order, byte-wise; a family whose samples
// carry different label names goes by the number of labels first and the names last, so that samples
// with the same series always end up next to each other.
int CompareSeries(const Sample& a, const Sample& b) {
  const auto& da = a.desc();
  const auto& db = b.desc();
  const auto& order_a = da.label_order();
  const auto& order_b = db.label_order();
  if (order_a.size() != order_b.size()) return order_a.size() < order_b.size() ? -1 : 1;
  for (std::size_t k = 0; k < order_a.size(); ++k) {
    if (const int c = a.label_values()[order_a[k]].compare(b.label_values()[order_b[k]]); c != 0) return c;
  }
  if (&da == &db) return 0;
  for (std::size_t k = 0; k < order_a.size(); ++k) {
    if (const int c = da.label_names()[order_a[k]].compare(db.label_names()[order_b[k]]); c != 0) return c;
  }
  return 0;
}

// CompareSeries for the samples of one family. When they all share one descriptor, as they do unless two
// sources declare the same family, the labels whose value every sample shares (the host, a domain's
// architecture) cannot tell two samples apart and are left out: sorting compares only the others.
class SeriesOrder {
 public:
  explicit SeriesOrder(const std::vector<Sample>& samples) {
    if (samples.empty()) return;
    const Desc* desc = &samples.front().desc();
    for (const Sample& sample : samples) {
      if (&sample.desc() != desc) return;
    }
    const auto& first = samples.front().label_values();
    for (const std::size_t position : desc->label_order()) {
      const bool shared = std::all_of(samples.begin(), samples.end(), [&](const Sample& sample) {
        return sample.label_values()[position] == first[position];
      });
      if (!shared) varying_.push_back(position);
    }
    one_desc_ = true;
  }

  [[nodiscard]] int Compare(const Sample& a, const Sample& b) const {
    if (!one_desc_) return CompareSeries(a, b);
    for (const std::size_t position : varying_) {
      if (const int c = a.label_values()[position].compare(b.label_values()[position]); c != 0) return c;
    }
    return 0;
  }

 private:
  bool one_desc_ = false;
  std::vector<std::size_t> varying_;  // positions in label-name order
};

std::string Series(const Sample& sample) {
  std::string series;
  AppendSeries(sample, series);
  return series;
}

// The sink that one gather hands to every collector.
class Gathering final : public SampleSink {
 public:
  void Send(Sample sample) override {
    const auto arrival = next_arrival_++;
    auto& pending = PendingFor(sample);
    auto& family = pending.family;
    if (&sample.desc() != family.desc.get() && sample.desc().help() != family.desc->help()) {
      Record(arrival, fmt::format("collected metric {} has help {} but should have {}", Series(sample),
                                  Quote(sample.desc().help()), Quote(family.desc->help())));
      return;
    }
    if (sample.kind() != family.kind) {
      Record(arrival, fmt::format("collected metric {} is a {} but should be a {}", Series(sample),
                                  KindName(sample.kind()), KindName(family.kind)));
      return;
    }
    family.samples.push_back(std::move(sample));
    pending.arrivals.push_back(arrival);
  }

  void Record(std::size_t arrival, std::string message) { errors_.emplace_back(arrival, Error(std::move(message))); }
  std::size_t NextArrival() { return next_arrival_++; }

  Gathered Finish() && {
    Gathered result;
    result.families.reserve(pending_.size());
    for (auto& pending : pending_) result.families.push_back(Settle(pending));
    std::sort(result.families.begin(), result.families.end(),
              [](const Family& a, const Family& b) { return a.desc->name() < b.desc->name(); });
    std::stable_sort(errors_.begin(), errors_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    result.errors.reserve(errors_.size());
    for (auto& [arrival, error] : errors_) result.errors.push_back(std::move(error));
    return result;
  }

 private:
  struct Pending {
    Family family;
    std::vector<std::size_t> arrivals;  // arrival number of each sample, to keep the first of equals
  };

  Pending& PendingFor(const Sample& sample) {
    // Collectors tend to send runs of one family: try the last one before looking the name up.
    if (&sample.desc() == last_desc_.get()) return pending_[last_index_];
    const auto [it, added] = index_.try_emplace(sample.desc().name(), pending_.size());
    if (added) pending_.push_back({Family{sample.shared_desc(), sample.kind(), {}}, {}});
    last_desc_ = sample.shared_desc();
    last_index_ = it->second;
    return pending_[last_index_];
  }

  // Sorts a family's samples and drops every later copy of a series, recording an error for each.
  Family Settle(Pending& pending) {
    struct Entry {
      Sample* sample;
      std::size_t arrival;
    };
    auto& samples = pending.family.samples;
    std::vector<Entry> order;
    order.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) order.push_back({&samples[i], pending.arrivals[i]});
    const SeriesOrder series_order(samples);
    std::sort(order.begin(), order.end(), [&series_order](const Entry& a, const Entry& b) {
      const int c = series_order.Compare(*a.sample, *b.sample);
      return c != 0 ? c < 0 : a.arrival < b.arrival;
    });
    Family family{pending.family.desc, pending.family.kind, {}};
    family.samples.reserve(samples.size());
    for (const auto& [sample, arrival] : order) {
      if (!family.samples.empty() && series_order.Compare(family.samples.back(), *sample) == 0) {
        Record(arrival, fmt::format("collected metric {} was collected before with the same name and label values",
                                    Series(*sample)));
        continue;
      }
      family.samples.push_back(std::move(*sample));
    }
    return family;
  }

  std::vector<Pending> pending_;
  std::unordered_map<std::string_view, std::size_t> index_;  // keys view the names of families' first descs
  std::shared_ptr<const Desc> last_desc_;                    // held, so that its address cannot be reused for another
  std::size_t last_index_ = 0;
  std::vector<std::pair<std::size_t, Error>> errors_;
  std::size_t next_arrival_ = 0;
};

}  // namespace

Gathered GatherFrom(std::span<const std::shared_ptr<const Collector>> collectors, const GatherContext& context) {
  Gathering gathering;
  for (const auto& collector : collectors) {
    // A collector is another module's code: an exception from it becomes an error of this gather
    // instead of ending the process.
    try {
      collector->CollectWithin(gathering, context);
    } catch (const std::exception& e) {
      gathering.Record(gathering.NextArrival(), fmt::format("collector failed: {}", e.what()));
    } catch (...) {
      gathering.Record(gathering.NextArrival(), "collector failed with an unknown exception");
    }
  }
  return std::move(gathering).Finish();
}

}  // namespace corvane::expo
