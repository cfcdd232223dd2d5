// The judging of a clean keeps the bytes it decoded of each removed member
// whose copy is stored, up to its bound, whether it tested every member or
// judged by the headers, and the stored copies are the same whether they
// come from those bytes or from a second extraction.
#include "native/clean_judge.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "bytes.h"
#include "database_bytes.h"
#include "native/clean_store.h"
#include "native/clean_work.h"
#include "native/detectors.h"
#include "native/replace.h"
#include "native/settings.h"
#include "scratch.h"
#include "stored_zip.h"

namespace {

const std::string kAdA(300, 'a');  // the database holds both fingerprints
const std::string kAdB(300, 'b');
const std::string kNamed = "tiny ad";  // GOLDBBS.NFO, by the name list

// One archive with three ads among a kept member, held and read, and the
// run's context that stores a copy of every kind.
struct CleanJudge : ::testing::Test {
  ScratchDir dir;
  Options options;
  Settings settings;
  std::unique_ptr<CleanContext> context;
  Worker worker;
  ArchiveWork work;

  void SetUp() override {
    put_file(dir / "ads.db", database_of({kAdA, kAdB}));
    put_file(dir / "names.lst", "GOLDBBS.NFO\r\n");
    put_file(dir / "p.cfg", "ADS_DB " + (dir / "ads.db") + "\nNAME_LIST " + (dir / "names.lst") +
                                "\nSTORAGE_DIR " + (dir / "store/") + "\nDB_DISP Store\n");
    ASSERT_EQ(mkdir((dir / "store").c_str(), 0755), 0);
    ASSERT_EQ(load_settings(dir / "p.cfg", &settings), 0);
    context.reset(new CleanContext{options, settings, PrintStyle{false, true, false}, {}, {}, {}, {}, {}});
    ASSERT_EQ(load_detectors(settings, &context->loaded), 0);
    context->wanted_sizes = wanted_sizes(context->loaded, false);
    worker.detectors = detectors_view(context->loaded, &worker.scratch);
    put_file(dir / "a.zip", stored_zip({{"NOTES.TXT", "release notes, kept as they are\r\n"},
                                        {"A.BIN", kAdA},
                                        {"GOLDBBS.NFO", kNamed},
                                        {"B.BIN", kAdB}}));
    int error = 0;
    ASSERT_EQ(hold_file(dir / "a.zip", &work.held, &error), HoldError::kNone);
    std::string why;
    ArchiveFormat format = kArchiveFormatUnknown;
    ASSERT_EQ(archive_probe(work.held.fd, &format, &why), kArchiveOk) << why;
    ASSERT_EQ(archive_read(work.held.fd, format, context->limits, &work.archive, &why), kArchiveOk) << why;
  }
};

TEST_F(CleanJudge, RemovedMembersKeepTheirBytesUpToTheBoundAndAreStoredAlikeEitherWay) {
  struct Case {
    const char* name;
    bool database_kept;  // the fingerprint kind's bytes are kept
    uint64_t bound;
    bool kept[3];        // A.BIN, GOLDBBS.NFO, B.BIN
  };
  const Case cases[] = {
      {"all", true, 1u << 20, {true, true, true}},
      {"none without a bound", true, 0, {false, false, false}},
      {"the first two fill the bound", true, 307, {true, true, false}},
      {"a member past the room left is not kept, nor one after it", true, 300, {true, false, false}},
      {"only the kinds asked for", false, 1u << 20, {false, true, false}},
  };
  for (const bool quick : {false, true})
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (quick ? ", --quick" : ""));
    options.quick = quick;
    context->kept = KeptContent{};
    context->kept.kinds[kDatabaseMatch] = k.database_kept;
    context->kept.kinds[kFilenameMatch] = true;
    context->kept.bytes = k.bound;
    Judged judged = judge_members(*context, &worker, work, LargeHold{});
    ASSERT_EQ(judged.status, kArchiveOk) << judged.why;
    EXPECT_EQ(judged.examined, 4);
    ASSERT_EQ(judged.verdicts.size(), 3u);
    const std::string* contents[] = {&kAdA, &kNamed, &kAdB};
    for (size_t i = 0; i < 3; ++i) {
      const Verdict& v = judged.verdicts[i];
      EXPECT_EQ(v.index, i + 1);
      EXPECT_TRUE(removes(v));
      EXPECT_EQ(v.content.has_value(), k.kept[i]) << i;
      if (v.content) {
        EXPECT_EQ(*v.content, *contents[i]) << i;
      }
    }

    // The copies: the same bytes, whichever way each came.
    ArchiveWork w;
    w.held = std::move(work.held);
    w.archive = work.archive;
    w.verdicts = std::move(judged.verdicts);
    Guarded<Shared> shared;
    const Step stored = store_copies(settings, &shared, &w);
    EXPECT_TRUE(stored.ok) << stored.reason;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(w.verdicts[i].found.stored_as, static_cast<long>(i + 1));
      const std::string copy = dir / ("store/BBS_AD.00" + std::to_string(i + 1));
      EXPECT_EQ(get_file(copy), *contents[i]) << i;
      unlink(copy.c_str());
    }
    work.held = std::move(w.held);
  }
}

}  // namespace
