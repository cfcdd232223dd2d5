// The likely-ad score on any bytes: beyond no crash and no read past the
// input (the sanitizers), the cut count and the full count give one answer,
// the score is the table's sum over the counts, a cut count is never
// likely, and the input with a zero byte after it scores as the input.
#include <algorithm>
#include <vector>

#include "core/likely.h"
#include "fuzz_support.h"

namespace {

int table_sum(const LikelyScore& s) {
  int sum = 0;
  for (int f = 0; f < kLikelyFeatureCount; ++f) {
    const LikelyFeatureInfo& info = kLikelyFeatures[f];
    const int64_t past_free = std::max<int64_t>(int64_t{s.counts[f]} - info.free, 0);
    sum += info.weight * static_cast<int>(std::min<int64_t>(past_free, info.cap));
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const LikelyScore cut = likely_ad_score(data, size);
  const LikelyScore whole = likely_ad_counts(data, size);
  FUZZ_CHECK(cut.likely == whole.likely, "the cut count says %d, the full count %d", cut.likely, whole.likely);
  FUZZ_CHECK(!whole.cut, "the full count was cut");
  FUZZ_CHECK(!cut.cut || !cut.likely, "a cut count is likely");
  FUZZ_CHECK(whole.score == table_sum(whole), "score %d, the table's sum %d", whole.score, table_sum(whole));
  FUZZ_CHECK(cut.score == table_sum(cut), "score %d, the table's sum %d", cut.score, table_sum(cut));
  FUZZ_CHECK(whole.likely == (whole.score >= kLikelyThreshold), "likely is not score >= threshold");
  FUZZ_CHECK(cut.cut || cut.score == whole.score, "an uncut count scores %d, the full count %d", cut.score,
             whole.score);
  if (size < kLikelyWindow) {
    std::vector<uint8_t> ended(data, data + size);
    ended.push_back(0);
    const LikelyScore same = likely_ad_counts(ended.data(), ended.size());
    FUZZ_CHECK(same.score == whole.score, "a zero byte after the text changes the score from %d to %d",
               whole.score, same.score);
  }
  return 0;
}
