#include "native/clean_rewrite.h"

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "native/clean_nested.h"
#include "native/clean_store.h"
#include "native/files.h"
#include "native/replace.h"
#include "native/temp.h"

namespace {

// The original's bytes that the copy read through memory (the check reads
// only the new file for them), and those of the members that new bytes
// replace: nothing reads them after the write.
std::vector<ByteRange> read_once(const ArchiveWork& w, const std::vector<CopiedMember>& copied,
                                 const std::vector<ReplacedMember>& replaced) {
  std::vector<ByteRange> ranges;
  for (const ReplacedMember& r : replaced) {
    const ArchiveMember& m = w.archive.members[r.index];
    ranges.push_back(ByteRange{m.local_offset, m.data_end - m.local_offset});
  }
  for (size_t i = 0, k = 0; i < w.keep.size(); ++i) {
    if (!w.keep[i]) continue;
    const ArchiveMember& m = w.archive.members[i];
    if (k < copied.size() && copied[k++].seen) {
      if (!ranges.empty() && ranges.back().offset + ranges.back().length == m.local_offset)
        ranges.back().length += m.data_end - m.local_offset;
      else
        ranges.push_back(ByteRange{m.local_offset, m.data_end - m.local_offset});
    }
  }
  return ranges;
}

// Writes the kept members into temp (the new bytes of the archives inside
// are there already), starts its flush while it is read back, and waits
// for the flush; the archives inside held until now are dropped beside
// the write. Done with *written the new file's size, or stopped unfinished.
Step write_checked(const ArchiveWork& w, const ArchiveLimits& limits, Replacements* replaced, const TempFile& temp,
                   uint64_t* written) {
  // Nothing reads them again; removing a large file takes a while. With no
  // thread to be had, they are dropped here, as the thread's work unwinds.
  std::jthread dropping;
  try {
    if (!replaced->spent.empty())
      dropping = std::jthread([spent = std::move(replaced->spent)]() mutable { spent.clear(); });
  } catch (const std::system_error&) {
  }
  std::string why;
  // What the copy read of the original once already: the check then reads only the new file.
  std::vector<CopiedMember> copied;
  const std::vector<ReplacedMember>& inside = replaced->members;
  ArchiveStatus status =
      inside.empty()
          ? archive_write(w.held.fd, w.archive, w.keep, w.keep_comment, temp.fd, &why, &copied, limits.threads)
          : archive_write_replacing(w.held.fd, w.archive, w.keep, w.keep_comment, inside, temp.fd, &why,
                                    limits.threads);
  Writeback writeback;  // after temp: its thread ends before the file is closed
  if (status == kArchiveOk) start_writeback(w.held, temp, read_once(w, copied, inside), &writeback);
  if (status == kArchiveOk)
    status = inside.empty()
                 ? archive_verify(w.held.fd, w.archive, w.keep, w.keep_comment, temp.fd, limits, &why, &copied)
                 : archive_verify_replacing(w.held.fd, w.archive, w.keep, w.keep_comment, inside, temp.fd, limits,
                                            &why);
  // A flush that failed is not reported again by a later fsync: the file is not published.
  const int error = wait_writeback(&writeback);
  if (status == kArchiveOk && error != 0) status = kArchiveIoError, why = "write failed: " + reason_of(error);
  struct stat st {};
  if (status == kArchiveOk && fstat(temp.fd, &st) != 0) status = kArchiveIoError, why = reason_of(errno);
  // A new archive that other readers would read as another archive (a
  // stored ZIP now last in an LHA) is refused: no run would make it safe.
  if (status == kArchiveUnsafe) return stopped(kOutcomeRefused, "its ads cannot be removed: " + why);
  if (status != kArchiveOk) return stopped(kOutcomeUnfinished, "the new archive could not be written: " + why);
  *written = static_cast<uint64_t>(st.st_size);
  return Step{};
}

// Renames the written file over the held one while its name still holds
// the file read.
Step publish(TempFile* temp, const HeldFile& held) {
  std::string step;
  const int error = publish_over(temp, held, &step);
  if (error == ESTALE) return stopped(kOutcomeUnfinished, "the archive changed while it was cleaned");
  if (error != 0 && !step.empty()) return stopped(kOutcomeUnfinished, step + ": " + reason_of(error));
  if (error != 0) return stopped(kOutcomeUnfinished, "cannot put the new archive in place: " + reason_of(error));
  return Step{};
}

}  // namespace

bool plan_removal(ArchiveWork* w) {
  w->keep.assign(w->archive.members.size(), true);
  bool any = w->comment.match.kind != kNoMatch;
  w->keep_comment = !any;
  for (const Verdict& v : w->verdicts) {
    if (!removes(v)) continue;
    w->keep[v.index] = false;
    any = true;
  }
  if (plan_nested(&w->verdicts)) any = true;
  return any;
}

uint64_t planned_saving(const ArchiveWork& w) {
  uint64_t saved = w.keep_comment ? 0 : w.archive.comment.size();
  for (size_t i = 0; i < w.keep.size(); ++i) {
    const ArchiveMember& m = w.archive.members[i];
    if (!w.keep[i]) saved += m.data_end - m.local_offset + m.directory_length;
  }
  return saved + planned_nested_saving(w.verdicts);
}

Step rewrite(const CleanContext& context, Guarded<Shared>* shared, ArchiveWork* w) {
  TempFile temp;  // removed at the end of the scope unless published
  const int error = create_temp_beside(w->held, &temp);
  if (error != 0) return stopped(kOutcomeUnfinished, "cannot create a temporary file: " + reason_of(error));
  uint64_t written = 0;
  Replacements replaced;  // the new bytes of the archives inside, in temp already
  Step step = rewrite_nested(context, shared, w, temp.fd, &replaced);
  if (step.ok) step = write_checked(*w, context.limits, &replaced, temp, &written);
  if (step.ok) step = store_copies(context.settings, shared, w);
  if (step.ok) step = publish(&temp, w->held);
  if (!step.ok) return step;
  // An archive inside put back stored may make the new archive the larger: nothing is saved then.
  const uint64_t size = static_cast<uint64_t>(w->held.st.st_size);
  w->result.bytes_saved = size > written ? size - written : 0;
  // What the checker judges and the quarantine moves is the new archive.
  int error_of_hold = 0;
  static_cast<void>(hold_file(w->held.path, &w->held, &error_of_hold));
  return step;
}

Step remove_single(const HeldFile& held) {
  const int error = remove_held(held);
  if (error == ESTALE) return stopped(kOutcomeUnfinished, "the file changed while it was examined");
  if (error != 0) return stopped(kOutcomeUnfinished, "cannot delete: " + reason_of(error));
  return Step{};
}
