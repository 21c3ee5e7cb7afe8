// A small metric registry and the Prometheus text exposition format (version 0.0.4).
//
//   util::MetricRegistry registry;
//   auto rounds = std::make_shared<util::CounterVec>(util::MetricDesc{
//       "zovuduv_consensus_rounds_total", "Rounds by result.", util::MetricType::kCounter,
//       {"result"}});
//   (void)registry.Register(rounds);
//   rounds->Add({"MINED"});
//   util::Result<std::vector<util::MetricFamily>> got = registry.Gather();
//   std::string text = util::WriteMetricsText(*got);
//
// A collector describes its descriptors once (at registration) and sends its samples on every
// Gather; the registry groups them into families, sorts the families by name and each
// family's samples by label values, and leaves out a family that got no sample (no HELP or
// TYPE line then). Values are written as Go's shortest 'g' form ("1", "0.25", "1e+06",
// "-1", "NaN", "+Inf").
//
// Ownership: the registry shares ownership of its collectors; a gathered family points at its
// collector's descriptor, so keep the registry alive while using the families.
// Thread-safety: Register, Gather and CounterVec::Add may be called from any thread;
// Collect must be safe to call from several scrapes at once.
// Errors: Register refuses a descriptor name that is registered already or an empty name;
// Gather refuses a sample of an undescribed descriptor, with the wrong number of label values
// or with label values sent twice for one family.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/result.h"
#include "util/sync.h"
#include "util/thread_annotations.h"

namespace zovuduv::util {

enum class MetricType { kCounter, kGauge };

struct MetricDesc {
  std::string name;  // the full name, e.g. "zovuduv_light_mode"
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> label_names;  // variable labels, in output order
};

// namespace_subsystem_name, each empty part left out with its underscore.
std::string MetricName(std::string_view ns, std::string_view subsystem, std::string_view name);

struct MetricSample {
  std::vector<std::string> label_values;  // one per label name of the family
  double value = 0;
};

struct MetricFamily {
  const MetricDesc* desc = nullptr;
  std::vector<MetricSample> samples;
};

// Where a collector sends its samples during one Gather.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Add(const MetricDesc& desc, double value,
                   std::vector<std::string> label_values = {}) = 0;
};

class MetricCollector {
 public:
  virtual ~MetricCollector() = default;
  // Every descriptor the collector may send, each object stable for the collector's life.
  virtual void Describe(std::vector<const MetricDesc*>* out) const = 0;
  // The current samples; called on every Gather, possibly from several threads at once.
  virtual void Collect(MetricSink& sink) const = 0;
};

// A counter family with labels: one monotonic value per set of label values, starting at 0.
class CounterVec final : public MetricCollector {
 public:
  explicit CounterVec(MetricDesc desc);
  // Adds `delta` (a negative or NaN delta is ignored: counters only grow) to the counter with
  // these label values; a wrong number of label values is ignored too.
  void Add(const std::vector<std::string>& label_values, double delta = 1) ZV_EXCLUDES(mu_);
  // The counter's value; 0 when it was never added to.
  double Value(const std::vector<std::string>& label_values) const ZV_EXCLUDES(mu_);
  const MetricDesc& desc() const { return desc_; }

  void Describe(std::vector<const MetricDesc*>* out) const override;
  void Collect(MetricSink& sink) const override ZV_EXCLUDES(mu_);

 private:
  const MetricDesc desc_;
  mutable Mutex mu_;
  std::map<std::vector<std::string>, double> values_ ZV_GUARDED_BY(mu_);
};

class MetricRegistry {
 public:
  MetricRegistry();
  ~MetricRegistry();
  MetricRegistry(const MetricRegistry&) = delete;
  MetricRegistry& operator=(const MetricRegistry&) = delete;

  // Errors: "metric %q registered twice", "metric without a name".
  Result<> Register(std::shared_ptr<const MetricCollector> collector) ZV_EXCLUDES(mu_);
  // Every family with at least one sample, sorted by name, its samples sorted by label values.
  Result<std::vector<MetricFamily>> Gather() const ZV_EXCLUDES(mu_);

 private:
  struct State;
  mutable Mutex mu_;
  std::shared_ptr<const State> state_ ZV_GUARDED_BY(mu_);
};

// The families in the text exposition format.
std::string WriteMetricsText(std::span<const MetricFamily> families);
void AppendMetricsText(std::string* out, std::span<const MetricFamily> families);
// One value as the text format writes it.
void AppendMetricValue(std::string* out, double v);

inline constexpr std::string_view kMetricsTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zovuduv::util
