// What purgex's rewrites keep, seen from outside: a cleaned archive and a
// rewritten master grant what the files they replace granted, the access
// ACL (the owning group's read-only rights beside a named user's) exactly
// as getfacl shows it and every extended attribute as getfattr shows it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e_support.h"
#include "grants.h"
#include "zip_python.h"

namespace {

TEST(RewriteE2e, ACleanAndADbAddKeepTheAclAndAttributesOfWhatTheyReplace) {
  const std::string why = why_no_attributes();
  if (!why.empty()) GTEST_SKIP() << why;
  ScratchDir dir;
  const std::string ad(300, 'f'), new_ad(300, 'g');
  put_file(dir / "p.cfg", "ADS_DB ads.db\n");
  put_file(dir / "ads.db", database_of({ad}), 0640);
  put_file(dir / "NEW.AD", new_ad);
  make_dir(dir / "up");
  run_python(dir.path, std::string(kZipPrelude) + "make('up/a.zip', [('NOTES.TXT', b'release notes'), ('AD.BIN', b'" + ad +
                           "', STORED)])\n");
  ASSERT_EQ(chmod((dir / "up/a.zip").c_str(), 0640), 0);
  const std::string before_archive = get_file(dir / "up/a.zip");
  std::string said;
  ASSERT_EQ(run_command("{ cd " + single_quoted(dir.path) +
                            " && setfacl -m u:nobody:rw-,g::r--,m::rw- up/a.zip ads.db && "
                            "setfattr -n user.x -v 1 up/a.zip && setfattr -n user.x -v 1 ads.db; } 2>&1",
                        &said),
            0)
      << said;
  const std::string archive_grants = grants_of(dir / "up/a.zip"), master_grants = grants_of(dir / "ads.db");
  ASSERT_NE(archive_grants.find("group::r--\nmask::rw-"), std::string::npos) << archive_grants;

  const RunResult clean = run_program_in(native_binary(), {"clean", "-c", "p.cfg", "up/a.zip"}, dir.path);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(get_file(dir / "up/a.zip"), before_archive);
  EXPECT_EQ(grants_of(dir / "up/a.zip"), archive_grants);

  const RunResult add = run_program_in(native_binary(), {"db", "-c", "p.cfg", "add", "NEW.AD"}, dir.path);
  ASSERT_EQ(add.status, 0) << add.out << add.err;
  EXPECT_EQ(get_file(dir / "ads.db").size(), 6u + 2 * 6u);
  EXPECT_EQ(grants_of(dir / "ads.db"), master_grants);
}

}  // namespace
