// The judging of purgex clean: each member's name as the detectors see it,
// its bytes read in memory when a detector needs them, and the decision of
// decide_file over them; a large archive judged in parts on the threads the
// run leaves idle; the archive comment; a named file that is no archive.
#pragma once

#include <string>
#include <vector>

#include "archive/archive.h"
#include "core/detect.h"
#include "native/clean_work.h"

// What judging the members found: the verdicts in directory order (a
// member that is an ad or has a note has one), the count examined, and the
// failure that stopped it.
struct Judged {
  std::vector<Verdict> verdicts;
  std::vector<DecodedMember> decoded;  // the large members that hold archives, as held whole
  long examined = 0;
  ArchiveStatus status = kArchiveOk;
  std::string why;  // the failure's reason
};

// Judges every member of the archive w holds with the worker's detectors:
// an archive with much to judge in parts of about the same cost on up to
// context.limits.threads threads, the helpers' detectors made from
// context.loaded the first time. The first part in order that failed gives
// the failure, as judging member after member would. A removed member's
// decoded bytes go into its verdict as context.kept asks, the bytes bound
// shared out among the parts.
// The large members that hold archives are decoded into files as hold says.
[[nodiscard]] Judged judge_members(const CleanContext& context, Worker* worker, const ArchiveWork& w,
                                   const LargeHold& hold);

// Judges every member of the archive read from fd as judge_members judges
// the upload's, the decoded bytes of removed members kept as kept asks and
// those of large members that hold archives as hold says.
[[nodiscard]] Judged judge_archive(const CleanContext& context, Worker* worker, ArchiveFile fd, const Archive& archive,
                                   const KeptContent& kept, const LargeHold& hold);

// By member size: true where a detector (a name match's stored copy, the
// fingerprint or keyword sets, --likely) reads the bytes of a member of
// that size; past the sizes it tells, none does.
std::vector<bool> wanted_sizes(const LoadedDetectors& loaded, bool likely);

// What the detectors say of the comment, examined as a member of its size
// would be, name list aside.
Match judge_comment(const Detectors& detectors, const std::string& comment);

// Reads the named file that is no archive into single->data and decides
// it as scan decides one file (one past the examined sizes is no ad); with
// likely (--likely) one that no detector matched and that scores as a
// likely ad is a keyword match with its score, FILE_ID.DIZ and DESC.SDI
// aside (never scored, so never removed for it). Done, or stopped
// unfinished when it cannot be read whole.
Step judge_single(const Detectors& detectors, const HeldFile& held, bool likely, WholeFile* single);
