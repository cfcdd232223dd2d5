/*
 * Decides which removed members, comments and single files get a stored copy, writes those copies
 * and puts each copy's number into its finding. A real run goes through store_copies or
 * store_single to store_one, which writes the bytes with store_bytes. The number_ functions make
 * the same choice but write nothing and just take numbers from the counter, so both paths have to
 * visit the members first and the comment last. Shared::next_number is the state the workers
 * share, and it is reached through shared->with.
 */
#include "native/clean_store.h"

#include <time.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "native/files.h"
#include "native/store.h"

namespace {

// The member's MS-DOS time as local time (the archive's when it has none).
time_t dos_time(const ArchiveMember& m, time_t archive_time) {
  if (m.dos_date == 0) return archive_time;
  struct tm t {};
  // A date of 0x5021 with a time of 0x3061 gives tm_year 40 + 80 = 120, tm_mon 0 and tm_mday 1,
  // then 6, 3 and 1 * 2: 2020-01-01 06:03:02. Seconds are held in steps of two.
  t.tm_year = (m.dos_date >> 9) + 80;
  t.tm_mon = ((m.dos_date >> 5) & 15) - 1;
  t.tm_mday = m.dos_date & 31;
  t.tm_hour = m.dos_time >> 11;
  t.tm_min = (m.dos_time >> 5) & 63;
  t.tm_sec = (m.dos_time & 31) * 2;
  // A negative value leaves it to mktime to find out whether daylight saving time held on that
  // date.
  t.tm_isdst = -1;
  // glibc's mktime looks at TZ on each call under a lock ThreadSanitizer
  // cannot see; one lock of ours around it serves the workers alike.
  static std::mutex mktime_lock;
  time_t when;
  {
    const std::lock_guard<std::mutex> hold(mktime_lock);
    when = mktime(&t);
  }
  // mktime signals failure with -1; the copy then gets the present time.
  return when == static_cast<time_t>(-1) ? time(nullptr) : when;
}

long take_number(Guarded<Shared>* shared) {
  return shared->with([](Shared& s) { return s.next_number++; });
}

// Stores bytes as the next free stored copy. 0 with *number, or an errno.
int store_one(const Settings& settings, Guarded<Shared>* shared, const std::string& bytes, time_t when,
              long* number) {
  // A starting point and no reservation: the lock is released before the write, so another worker
  // may read the same value, and the number that counts is the one handed back in *number.
  const long first = shared->with([](Shared& s) { return s.next_number; });
  const int error = store_bytes(settings.storage, bytes, when, first, number);
  if (error != 0) return error;
  // max keeps the counter from going back when a worker with a lower number finishes late: once 6
  // is recorded the counter is 7, and a late 5 gives max(7, 6), still 7.
  shared->with([&](Shared& s) { s.next_number = std::max(s.next_number, *number + 1); });
  return 0;
}

// True when the member's copy is to be stored: removed, its kind stored,
// its content readable (else its note says why it is not stored).
bool copy_wanted(const Settings& settings, Verdict* v) {
  if (!removes(*v) || !store_wanted(settings, v->found.match.kind)) return false;
  // The note below is set in real runs and under -n alike, which is why v is not const.
  if (v->unreadable.empty()) return true;
  v->found.note = "not stored: its content cannot be read (" + v->unreadable + ")";
  return false;
}

bool comment_wanted(const Settings& settings, const Finding& comment) {
  return comment.match.kind != kNoMatch && store_wanted(settings, comment.match.kind);
}

Step store_member(const Settings& settings, Guarded<Shared>* shared, const StoredFrom& from, Verdict* v) {
  if (!copy_wanted(settings, v)) return Step{};
  const ArchiveMember& m = from.archive.members[v->index];
  std::string extracted;
  // Bytes kept from the judging save a second extraction, which is capped at kExaminedLimit.
  if (!v->content) {
    std::string why;
    if (archive_extract(from.fd, from.archive, m, kExaminedLimit, &extracted, &why) != kArchiveOk)
      return stopped(kOutcomeUnfinished, why);
  }
  const std::string& data = v->content ? *v->content : extracted;
  const int error = store_one(settings, shared, data, dos_time(m, from.when), &v->found.stored_as);
  if (error != 0)
    return stopped(kOutcomeUnfinished,
                   "the stored copy of \"" + from.inside + shown_name(m) + "\" failed: " + reason_of(error));
  return Step{};
}

}  // namespace

Step store_member_copies(const Settings& settings, Guarded<Shared>* shared, const StoredFrom& from,
                         std::vector<Verdict>* verdicts) {
  for (Verdict& v : *verdicts) {
    Step step = store_member(settings, shared, from, &v);
    // Copies already written for earlier members stay where they are; this return undoes nothing.
    if (!step.ok) return step;
  }
  return Step{};
}

void number_member_copies(const Settings& settings, Guarded<Shared>* shared, std::vector<Verdict>* verdicts) {
  for (Verdict& v : *verdicts)
    if (copy_wanted(settings, &v)) v.found.stored_as = take_number(shared);
}

Step store_comment_copy(const Settings& settings, Guarded<Shared>* shared, const std::string& comment, time_t when,
                        Finding* found) {
  if (!comment_wanted(settings, *found)) return Step{};
  const int error = store_one(settings, shared, comment, when, &found->stored_as);
  if (error != 0) return stopped(kOutcomeUnfinished, "the stored copy of the comment failed: " + reason_of(error));
  return Step{};
}

void number_comment_copy(const Settings& settings, Guarded<Shared>* shared, Finding* found) {
  if (comment_wanted(settings, *found)) found->stored_as = take_number(shared);
}

Step store_copies(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w) {
  const StoredFrom from = {w->held.fd, w->archive, w->held.st.st_mtim.tv_sec, ""};
  Step step = store_member_copies(settings, shared, from, &w->verdicts);
  if (!step.ok) return step;
  return store_comment_copy(settings, shared, w->archive.comment, w->held.st.st_mtim.tv_sec, &w->comment);
}

void number_copies(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w) {
  number_member_copies(settings, shared, &w->verdicts);
  number_comment_copy(settings, shared, &w->comment);
}

Step store_single(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w) {
  Finding& found = w->single->found;
  if (!store_wanted(settings, found.match.kind)) return Step{};
  const int error = store_one(settings, shared, w->single->data, w->held.st.st_mtim.tv_sec, &found.stored_as);
  if (error != 0) return stopped(kOutcomeUnfinished, "the stored copy failed: " + reason_of(error));
  return Step{};
}

void number_single(const Settings& settings, Guarded<Shared>* shared, ArchiveWork* w) {
  Finding& found = w->single->found;
  if (store_wanted(settings, found.match.kind)) found.stored_as = take_number(shared);
}
