/*
 * Gathers samples from registered collectors and renders them as text. Register builds a new State
 * and swaps it in under the lock; Gather takes a reference to the current State and then works
 * without the registry's lock. Collectors send their samples through a GatherSink into one bucket
 * per descriptor, and the buckets are sorted, checked for repeats and turned into families for
 * AppendMetricsText. Samples are matched by the address of their descriptor, not by its name, so a
 * collector has to send the same objects it described.
 */
#include "util/prometheus.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "util/format.h"
#include "util/strings.h"

namespace zovuduv::util {

std::string MetricName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

CounterVec::CounterVec(MetricDesc desc) : desc_(std::move(desc)) {}

void CounterVec::Add(const std::vector<std::string>& label_values, double delta) {
  // The comparison is negated because NaN fails `>=` and is thus refused together with negative
  // values. A delta of 0 passes and creates the entry, so the series shows up with value 0.
  if (!(delta >= 0) || label_values.size() != desc_.label_names.size()) return;
  MutexLock lock(&mu_);
  values_[label_values] += delta;
}

double CounterVec::Value(const std::vector<std::string>& label_values) const {
  MutexLock lock(&mu_);
  auto it = values_.find(label_values);
  return it == values_.end() ? 0 : it->second;
}

void CounterVec::Describe(std::vector<const MetricDesc*>* out) const { out->push_back(&desc_); }

void CounterVec::Collect(MetricSink& sink) const {
  // Unlike the map's keys, the vectors in these pairs are not const, so they can be moved into the
  // sink below.
  std::vector<std::pair<std::vector<std::string>, double>> copy;
  {
    MutexLock lock(&mu_);
    copy.assign(values_.begin(), values_.end());
  }
  // Sent outside the lock: the sink is the scrape's, not ours.
  for (auto& [labels, value] : copy) sink.Add(desc_, value, std::move(labels));
}

// Not changed once state_ points at it, so a Gather that holds an older State is undisturbed by a
// later Register. The raw descriptor pointers stay valid because `collectors` keeps their owners
// alive.
struct MetricRegistry::State {
  std::vector<std::shared_ptr<const MetricCollector>> collectors;
  std::vector<const MetricDesc*> descs;  // sorted by name
  // Position in `descs`, which is also the bucket number in GatherSink.
  std::unordered_map<const MetricDesc*, size_t> slot;
};

MetricRegistry::MetricRegistry() : state_(std::make_shared<State>()) {}
MetricRegistry::~MetricRegistry() = default;

Result<> MetricRegistry::Register(std::shared_ptr<const MetricCollector> collector) {
  std::vector<const MetricDesc*> described;
  collector->Describe(&described);
  MutexLock lock(&mu_);
  // All changes go into a copy, so an error return below leaves the registry as it was, even when
  // some descriptors were already appended.
  auto next = std::make_shared<State>(*state_);
  for (const MetricDesc* d : described) {
    if (d->name.empty()) return Error("metric without a name");
    // The scan includes descriptors appended by this same call, so one collector describing a name
    // twice is refused too.
    for (const MetricDesc* have : next->descs) {
      if (have->name == d->name) return Errorf("metric %q registered twice", d->name);
    }
    next->descs.push_back(d);
  }
  std::sort(next->descs.begin(), next->descs.end(),
            [](const MetricDesc* a, const MetricDesc* b) { return a->name < b->name; });
  // Sorting shifts positions, so the whole index is rebuilt: after "z", adding "a" moves "z" from
  // 0 to 1.
  next->slot.clear();
  for (size_t i = 0; i < next->descs.size(); ++i) next->slot[next->descs[i]] = i;
  next->collectors.push_back(std::move(collector));
  state_ = std::move(next);
  return Ok();
}

namespace {

// Add cannot return an error, so the first fault is kept in error_ and read once the collectors
// have run; faulty samples are dropped. The slot map is held by reference and must outlive the
// sink.
class GatherSink final : public MetricSink {
 public:
  explicit GatherSink(const std::unordered_map<const MetricDesc*, size_t>& slot, size_t n)
      : slot_(slot), samples_(n) {}

  void Add(const MetricDesc& desc, double value, std::vector<std::string> label_values) override {
    auto it = slot_.find(&desc);
    if (it == slot_.end()) {
      if (error_.empty()) error_ = Format("collected metric %q was not described", desc.name);
      return;
    }
    if (label_values.size() != desc.label_names.size()) {
      if (error_.empty()) {
        error_ = Format("metric %q: %d label values for %d labels", desc.name, label_values.size(),
                        desc.label_names.size());
      }
      return;
    }
    samples_[it->second].push_back(MetricSample{std::move(label_values), value});
  }

  std::vector<std::vector<MetricSample>>& samples() { return samples_; }
  const std::string& error() const { return error_; }

 private:
  const std::unordered_map<const MetricDesc*, size_t>& slot_;
  std::vector<std::vector<MetricSample>> samples_;
  std::string error_;
};

void AppendEscaped(std::string* out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (quote && c == '"') {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

}  // namespace

Result<std::vector<MetricFamily>> MetricRegistry::Gather() const {
  std::shared_ptr<const State> state;
  {
    MutexLock lock(&mu_);
    state = state_;
  }
  // No registry lock while collecting: a collector reads its own sources under their locks.
  GatherSink sink(state->slot, state->descs.size());
  for (const auto& c : state->collectors) c->Collect(sink);
  // One faulty sample fails the whole Gather; the good samples are not returned.
  if (!sink.error().empty()) return Error(sink.error());

  std::vector<MetricFamily> out;
  for (size_t i = 0; i < state->descs.size(); ++i) {
    std::vector<MetricSample>& samples = sink.samples()[i];
    if (samples.empty()) continue;
    std::sort(samples.begin(), samples.end(), [](const MetricSample& a, const MetricSample& b) {
      return a.label_values < b.label_values;
    });
    // After sorting, equal label sets are neighbours, so comparing each with the one before finds
    // every repeat. Two unlabelled samples have equal empty vectors and count as a repeat.
    for (size_t j = 1; j < samples.size(); ++j) {
      if (samples[j].label_values == samples[j - 1].label_values) {
        return Errorf("collected metric %q was collected before with the same label values",
                      state->descs[i]->name);
      }
    }
    out.push_back(MetricFamily{state->descs[i], std::move(samples)});
  }
  return out;
}

// NaN and infinity are handled first, and the cast to int64_t is reached only below 1e6 in
// magnitude, where it is exact. 999999 takes that path; 1e6 goes to Format and comes out as
// "1e+06".
void AppendMetricValue(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
  } else if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
  } else if (v == std::trunc(v) && std::fabs(v) < 1e6) {
    // Go's 'g' writes these without exponent or fraction; the common case, kept cheap.
    AppendDecimal(out, static_cast<int64_t>(v));
  } else {
    out->append(Format("%v", v));
  }
}

void AppendMetricsText(std::string* out, std::span<const MetricFamily> families) {
  for (const MetricFamily& f : families) {
    const MetricDesc& d = *f.desc;
    out->append("# HELP ").append(d.name).push_back(' ');
    AppendEscaped(out, d.help, false);
    out->append("\n# TYPE ").append(d.name);
    out->append(d.type == MetricType::kCounter ? " counter\n" : " gauge\n");
    for (const MetricSample& s : f.samples) {
      out->append(d.name);
      if (!d.label_names.empty()) {
        out->push_back('{');
        for (size_t i = 0; i < d.label_names.size(); ++i) {
          if (i > 0) out->push_back(',');
          out->append(d.label_names[i]).append("=\"");
          // Indexed by the label names' count, so each sample needs that many values; Gather has
          // checked this for the families it returns.
          AppendEscaped(out, s.label_values[i], true);
          out->push_back('"');
        }
        out->push_back('}');
      }
      out->push_back(' ');
      AppendMetricValue(out, s.value);
      out->push_back('\n');
    }
  }
}

std::string WriteMetricsText(std::span<const MetricFamily> families) {
  std::string out;
  AppendMetricsText(&out, families);
  return out;
}

}  // namespace zovuduv::util
