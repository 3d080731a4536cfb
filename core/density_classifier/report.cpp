#include "density_classifier/report.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zem {

namespace {

float mean_in_order(const std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  float s = 0.0f;
  for (float x : v) s += x;
  return s / static_cast<float>(v.size());
}

}  // namespace

DensityReport report(const DensityClassifier& classifier) {
  DensityReport r;
  const std::vector<uint32_t>& sizes = classifier.bucket_sizes;
  if (!sizes.empty()) {
    float sum = 0.0f;
    for (uint32_t s : sizes) sum += static_cast<float>(s);
    r.mean_bucket_size = sum / static_cast<float>(sizes.size());
    std::vector<uint32_t> sorted(sizes);
    std::sort(sorted.begin(), sorted.end());
    r.median_bucket_size = sorted[sorted.size() / 2];
    r.max_bucket_size = sorted.back();
  }
  r.mean_centroid_similarity = mean_in_order(classifier.centroid_similarities);
  r.mean_isolation_score = mean_in_order(classifier.isolation_scores);
  r.mean_stability_score = mean_in_order(classifier.stability_scores);
  r.corpus_size = classifier.bucket_ids.size();
  r.num_buckets = classifier.num_buckets;
  r.stage1_variance_explained = classifier.stage1_variance_explained;
  return r;
}

std::string format_fixed(float value, int digits) {
  // printf formats the double holding exactly this float, rounding on its
  // exact binary value.
  char buf[64];
  const int len = std::snprintf(buf, sizeof buf, "%.*f", digits, static_cast<double>(value));
  if (len < 0) return std::string();
  if (static_cast<size_t>(len) < sizeof buf) return std::string(buf, static_cast<size_t>(len));
  std::string big(static_cast<size_t>(len) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%.*f", digits, static_cast<double>(value));
  big.resize(static_cast<size_t>(len));
  return big;
}

std::string format_report(const DensityReport& r) {
  const float percent = r.stage1_variance_explained * 100.0f;
  std::string s;
  s += "Corpus: " + std::to_string(r.corpus_size) + " items\n";
  s += "  Buckets: " + std::to_string(r.num_buckets) + "\n";
  s += "  Mean bucket size: " + format_fixed(r.mean_bucket_size, 1) + "\n";
  s += "  Median bucket size: " + std::to_string(r.median_bucket_size) + "\n";
  s += "  Max bucket size: " + std::to_string(r.max_bucket_size) + "\n";
  s += "  Mean centroid similarity: " + format_fixed(r.mean_centroid_similarity, 3) + "\n";
  s += "  Mean isolation score: " + format_fixed(r.mean_isolation_score, 3) + "\n";
  s += "  Mean stability score: " + format_fixed(r.mean_stability_score, 3) + "\n";
  s += "  PCA variance explained: " + format_fixed(percent, 1) + "%";
  return s;
}

std::string format_report_repr(const DensityReport& r) {
  return "DensityReport(corpus=" + std::to_string(r.corpus_size) +
         ", buckets=" + std::to_string(r.num_buckets) +
         ", mean_bucket=" + format_fixed(r.mean_bucket_size, 1) + ")";
}

std::string format_fitted_classifier_repr(const DensityReport& r) {
  return "DensityClassifier(fitted=True, corpus=" + std::to_string(r.corpus_size) +
         ", buckets=" + std::to_string(r.num_buckets) +
         ", mean_bucket=" + format_fixed(r.mean_bucket_size, 1) + ")";
}

}  // namespace zem
