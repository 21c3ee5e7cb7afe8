/*
 * Checks value formatting, name joining, registration, gathering and counting, mostly by comparing
 * the full scraped text or the exact error message. FixedCollector plays back prepared samples,
 * faulty ones included, through the real Register and Gather, and Scrape turns the result into
 * text. The counter test also adds and gathers on several threads at once. Each test builds its
 * own registries, so no metric name carries over from one to another.
 */
#include "util/prometheus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zovuduv::util {
namespace {

// Sends fixed samples for fixed descriptors.
class FixedCollector final : public MetricCollector {
 public:
  struct Item {
    // Index into descs_, used unchecked, so it must be below the number of descriptors given to
    // the constructor.
    size_t desc;
    double value;
    std::vector<std::string> labels;
  };
  FixedCollector(std::vector<MetricDesc> descs, std::vector<Item> items)
      : descs_(std::move(descs)), items_(std::move(items)) {}
  void Describe(std::vector<const MetricDesc*>* out) const override {
    for (const MetricDesc& d : descs_) out->push_back(&d);
  }
  // Passes the stored descriptor itself, since the registry recognises it by address and would
  // refuse an equal copy.
  void Collect(MetricSink& sink) const override {
    for (const Item& i : items_) sink.Add(descs_[i.desc], i.value, i.labels);
  }
  const MetricDesc& desc(size_t i) const { return descs_[i]; }

 private:
  // Not resized after construction, so the addresses handed out by Describe stay valid.
  std::vector<MetricDesc> descs_;
  std::vector<Item> items_;
};

// EXPECT_TRUE records a failure but lets the function go on, so ok() is tested again before the
// result is dereferenced. A failed Gather gives the caller an empty string.
std::string Scrape(const MetricRegistry& r) {
  Result<std::vector<MetricFamily>> got = r.Gather();
  EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().message());
  return got.ok() ? WriteMetricsText(*got) : std::string();
}

// The cases lie on both sides of each change of notation: 999999 stays plain and 1e6 gets an
// exponent, 0.0001 stays plain and 0.00001 becomes 1e-05.
TEST(MetricValueTest, WritesGoShortestForm) {
  const struct {
    double v;
    const char* want;
  } kCases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {123456789, "1.23456789e+08"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {33.333333333333336, "33.333333333333336"},
      {-2.5, "-2.5"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : kCases) {
    std::string out;
    AppendMetricValue(&out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

// The input is out of order on purpose: z_last is described before a_first, and the samples of
// a_first arrive as "b", "a...", "". The expected text has both sorted, with the empty label value
// first, and has no header lines for m_empty, which gets no sample.
TEST(MetricRegistryTest, SortsFamiliesAndSamplesEscapesAndLeavesOutEmptyFamilies) {
  MetricRegistry r;
  auto c = std::make_shared<FixedCollector>(
      std::vector<MetricDesc>{
          {"z_last", "Last one.", MetricType::kGauge, {}},
          {"a_first", "Back\\slash and\nline feed.", MetricType::kCounter, {"result"}},
          {"m_empty", "Never sent.", MetricType::kGauge, {"result"}},
      },
      std::vector<FixedCollector::Item>{
          {0, 7, {}},
          {1, 3, {"b"}},
          {1, 1, {"a\"q\\\nz"}},
          {1, 2, {""}},
      });
  ASSERT_TRUE(r.Register(c).ok());
  EXPECT_EQ(Scrape(r),
            "# HELP a_first Back\\\\slash and\\nline feed.\n"
            "# TYPE a_first counter\n"
            "a_first{result=\"\"} 2\n"
            "a_first{result=\"a\\\"q\\\\\\nz\"} 1\n"
            "a_first{result=\"b\"} 3\n"
            "# HELP z_last Last one.\n"
            "# TYPE z_last gauge\n"
            "z_last 7\n");
}

TEST(MetricRegistryTest, RefusesFaultyRegistrationsAndSamples) {
  const MetricDesc kPlain{"x", "X.", MetricType::kGauge, {}};
  const MetricDesc kLabelled{"y", "Y.", MetricType::kGauge, {"l"}};
  struct Case {
    const char* name;
    std::vector<FixedCollector::Item> items;
    const char* gather_error;  // empty: Gather succeeds
  };
  // The first number of an item picks the descriptor: 0 is "x", which takes no label, and 1 is
  // "y", which takes one.
  const Case kCases[] = {
      {"too few label values", {{1, 1, {}}}, "metric \"y\": 0 label values for 1 labels"},
      {"too many label values", {{0, 1, {"v"}}}, "metric \"x\": 1 label values for 0 labels"},
      {"same labels twice",
       {{1, 1, {"v"}}, {1, 2, {"v"}}},
       "collected metric \"y\" was collected before with the same label values"},
      {"unlabelled twice",
       {{0, 1, {}}, {0, 1, {}}},
       "collected metric \"x\" was collected before with the same label values"},
      {"distinct labels", {{1, 1, {"v"}}, {1, 2, {"w"}}}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh registry for each case, as the same two names are registered every time.
    // Registration has to succeed even in the faulty cases, because bad samples come to light only
    // in Gather.
    MetricRegistry r;
    ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(
                               std::vector<MetricDesc>{kPlain, kLabelled}, c.items))
                    .ok());
    Result<std::vector<MetricFamily>> got = r.Gather();
    if (*c.gather_error == '\0') {
      EXPECT_TRUE(got.ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.gather_error);
    }
  }

  MetricRegistry r;
  ASSERT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector<MetricDesc>{kPlain},
                                                          std::vector<FixedCollector::Item>{}))
                  .ok());
  // "y" stands before "x" so that it has already been appended to the working copy when "x" is
  // refused. Only then does registering "y" again below prove that the copy was thrown away.
  Result<> twice = r.Register(std::make_shared<FixedCollector>(
      std::vector<MetricDesc>{kLabelled, kPlain}, std::vector<FixedCollector::Item>{}));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "metric \"x\" registered twice");
  // The refused collector left nothing behind: its other name is still free.
  EXPECT_TRUE(r.Register(std::make_shared<FixedCollector>(std::vector<MetricDesc>{kLabelled},
                                                          std::vector<FixedCollector::Item>{}))
                  .ok());

  // A sample of a descriptor the registry never saw.
  MetricRegistry other;
  const MetricDesc stray{"stray", "S.", MetricType::kGauge, {}};
  // Describes nothing but sends a sample, so Register accepts it and the fault appears in Gather.
  // It keeps only a pointer, so the descriptor has to live until Gather has run.
  class Stray final : public MetricCollector {
   public:
    explicit Stray(const MetricDesc* d) : d_(d) {}
    void Describe(std::vector<const MetricDesc*>*) const override {}
    void Collect(MetricSink& sink) const override { sink.Add(*d_, 1); }

   private:
    const MetricDesc* d_;
  };
  ASSERT_TRUE(other.Register(std::make_shared<Stray>(&stray)).ok());
  Result<std::vector<MetricFamily>> got = other.Gather();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "collected metric \"stray\" was not described");
}

TEST(CounterVecTest, OnlyGrowsAndCountsInParallel) {
  auto c = std::make_shared<CounterVec>(
      MetricDesc{"rounds_total", "Rounds.", MetricType::kCounter, {"result"}});
  MetricRegistry r;
  ASSERT_TRUE(r.Register(c).ok());
  // No label set was added to yet: the family is absent.
  EXPECT_EQ(Scrape(r), "");

  c->Add({"MINED"}, -5);            // a counter never shrinks
  c->Add({"MINED"}, std::nan(""));  // nor turns into NaN
  c->Add({}, 1);                    // wrong label count
  // Still empty, so none of the three refused calls created an entry; one left at 0 would make the
  // family appear.
  EXPECT_EQ(Scrape(r), "");

  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. The
    // counter and the registry are captured by reference and outlive the threads, which are joined
    // below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c->Add({t % 2 == 0 ? "MINED" : "NO_PEERS"});
        // Runs at i = 0, 100, 200, 300 and 400, so that collecting overlaps with adding. The
        // result is dropped because the counts are still moving.
        if (i % 100 == 0) (void)r.Gather();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Even and odd threads use different labels, so two threads add 500 each and the value is 1000.
  EXPECT_EQ(c->Value({"MINED"}), kThreads / 2 * kEach);
  // Looking up an unknown label set must not create it; the scrape below lists just the two that
  // were added to.
  EXPECT_EQ(c->Value({"unknown"}), 0);
  EXPECT_EQ(Scrape(r),
            "# HELP rounds_total Rounds.\n"
            "# TYPE rounds_total counter\n"
            "rounds_total{result=\"MINED\"} 1000\n"
            "rounds_total{result=\"NO_PEERS\"} 1000\n");
}

// An empty part takes its underscore with it, both in the middle and at the front, so no doubled
// or leading underscore is left.
TEST(MetricNameTest, JoinsNonEmptyParts) {
  EXPECT_EQ(MetricName("zovuduv", "", "light_mode"), "zovuduv_light_mode");
  EXPECT_EQ(MetricName("zovuduv", "backup", "enabled"), "zovuduv_backup_enabled");
  EXPECT_EQ(MetricName("", "", "up"), "up");
}

}  // namespace
}  // namespace zovuduv::util
