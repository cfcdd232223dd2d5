#include "native/clean_nested.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/crc16.h"
#include "core/crc32.h"
#include "core/parts.h"
#include "hostio/calls.h"
#include "native/clean_judge.h"
#include "native/clean_store.h"
#include "native/files.h"
#include "native/replace.h"

namespace {

// ---- Bounds ---------------------------------------------------------------

// The levels below the upload whose archives are examined: an archive in
// the upload, and an archive in that one. A board's ad sits there; deeper
// nesting is rare in real uploads and is how archive bombs multiply.
constexpr int kInnerLevels = 2;

// An archive inside at most this large is held in memory; a larger one, or
// one past what the others held at once leave of this, in a temporary file
// beside the upload. Two levels read and written at once stay within it.
constexpr uint64_t kInnerInMemory = 16u << 20;

// The archives inside one upload examined at most: each is read and
// judged in its turn (one not stored from a file held open while it is
// read; a large one rewritten stays open until the upload's new archive
// is written), and their verdicts stay until the upload is reported.
constexpr long kMostInnerArchives = 500;

// The members of the archives inside one upload judged at most: their
// verdicts stay in memory until the upload is reported.
constexpr uint64_t kMostInnerMembers = 65536;

// The bytes decoded for the archives inside one upload at most, as their
// headers declare them (the decoders stop there): the archives themselves
// and their members. A bomb inside stops at it, and the upload's time with it.
constexpr uint64_t kInnerDecodedBytes = 1ull << 30;

static_assert(kInnerInMemory <= (64u << 20) / 4, "four archives inside are held at once in the 64 MB of a process");

// The large archives inside that the judging of one archive decodes into
// files of their own at most (the rest are decoded when they are examined,
// one at a time): the files open and the disk they take stay few.
constexpr uint64_t kHeldByJudging = 4;

// Why a member that holds an archive stays not examined.
constexpr char kNested[] = "an archive inside the upload";

std::string past_levels() {
  return std::string(kNested) + ", past the " + std::to_string(kInnerLevels) + " levels examined";
}

// What the examination of one upload's archives inside has used so far.
struct Used {
  long archives = 0;
  uint64_t members = 0;
  uint64_t decoded = 0;
};

std::string past_decoded() {
  return std::string(kNested) + ", past the " + std::to_string(kInnerDecodedBytes >> 20) +
         " MiB decoded for archives inside";
}

// The bound that examining an archive of size bytes would pass, in the
// words its "not examined" says; "" when none.
std::string past_bounds(const Used& used, uint64_t size) {
  if (used.archives >= kMostInnerArchives)
    return std::string(kNested) + ", past the " + std::to_string(kMostInnerArchives) + " archives inside examined";
  if (size > kInnerDecodedBytes - used.decoded) return past_decoded();
  return "";
}

// ---- Holding an archive inside --------------------------------------------

// What the work on one upload's archives inside shares.
struct Nest {
  const CleanContext& c;
  const HeldFile& upload;
  uint64_t* in_memory;  // bytes of the memory files held now, outliving them
  Used used;
};

// An unnamed file in the temporary directory ($TMPDIR, else /tmp): nothing
// of it outlives its descriptor. -1 with errno set when none can be made.
int unnamed_temporary() {
  const char* dir = getenv("TMPDIR");
  return open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// A file for about size bytes: in memory while the bound leaves room for
// them, else a temporary file beside the upload, or, where the upload's
// directory takes no new file (a read-only file base under -n), an
// unnamed one in the temporary directory. 0, or an errno.
int make_inner_file(Nest* n, uint64_t size, InnerFile* file) {
  if (size <= kInnerInMemory - *n->in_memory) {
    file->owned = memfd_create("purgex-inner", MFD_CLOEXEC);
    if (file->owned < 0) return errno;
    file->file = file->owned;
    file->charged = size;
    file->in_memory = n->in_memory;
    *n->in_memory += size;
    return 0;
  }
  const int error = create_temp_beside(n->upload, &file->temp);
  if (error == 0) file->file = file->temp.fd;
  if (error != EACCES && error != EPERM && error != EROFS) return error;
  file->owned = unnamed_temporary();
  if (file->owned < 0) return error;
  file->file = file->owned;
  return 0;
}

// Sets *part to the member's bytes where they lie in fd, when they are
// stored there as an archive of a format read here (the formats read
// through libarchive take a whole file): the judging of the archive above
// tested them. kArchiveIoError, with the reason, when the probe cannot
// read them.
ArchiveStatus stored_part(ArchiveFile fd, const Archive& archive, const ArchiveMember& m, ArchiveFile* part,
                          std::string* why) {
  if (!archive_member_stored(archive, m)) return kArchiveOk;
  const ArchiveFile stored(fd.fd, fd.base + m.data_start, m.uncompressed_size);
  ArchiveFormat format = kArchiveFormatUnknown;
  const ArchiveStatus status = archive_probe(stored, &format, why);
  if (status == kArchiveOk && archive_can_rewrite(format)) *part = stored;
  return status;
}

// Holds the member's archive: where it lies when it is stored, else
// decoded whole into a file of its own (checked against its headers as
// every test is). kArchiveIoError with the reason when it cannot be read
// or no file can be made for it.
ArchiveStatus hold_member(Nest* n, ArchiveFile fd, const Archive& archive, const ArchiveMember& m, InnerFile* file,
                          std::string* why) {
  const ArchiveStatus status = stored_part(fd, archive, m, &file->file, why);
  if (status != kArchiveOk || file->file.fd >= 0) return status;
  const int error = make_inner_file(n, m.uncompressed_size, file);
  if (error != 0) {
    *why = "cannot hold an archive inside: " + reason_of(error);
    return kArchiveIoError;
  }
  MemberTest test;
  return archive_copy_member(fd, archive, m, file->file, 0, &test, why);
}

// Reads the held archive: its format by its bytes, then its directory.
// kArchiveNotFormat with no reason when the bytes hold no archive whole.
ArchiveStatus read_held(const Nest& n, const InnerFile& file, Archive* archive, std::string* why) {
  ArchiveFormat format = kArchiveFormatUnknown;
  ArchiveStatus status = archive_probe(file.file, &format, why);
  if (status != kArchiveOk) return status;
  if (!archive_format_found(format)) return kArchiveNotFormat;
  status = archive_read(file.file, format, n.c.limits, archive, why);
  // Compressed data that holds no tar is no archive inside.
  if (status == kArchiveNotFormat && !archive_probe_certain(format)) why->clear();
  return status;
}

// The reason of an archive inside that its reader or its test refused.
std::string refused_inside(ArchiveStatus status, const std::string& why) {
  const std::string head = std::string(kNested) + ", refused: ";
  switch (status) {
    case kArchiveUnsafe: return head + "unsafe: " + why;
    case kArchiveUnsupported: return head + "not supported: " + why;
    case kArchiveNotFormat: return head + why;
    case kArchiveOk:
    case kArchiveDamaged:
    case kArchiveTooBig:
    case kArchiveIoError:
    case kArchiveBadArgument: break;
  }
  return head + "damaged: " + why;
}

// The bytes that judging the archive's members decodes, as their headers
// declare them.
uint64_t decoded_by_judging(const Archive& archive) {
  uint64_t total = 0;
  for (const ArchiveMember& m : archive.members)
    if (!m.is_directory) total += m.uncompressed_size;
  return total;
}

// ---- Examining ------------------------------------------------------------

Step examine_inside(Nest* n, Worker* worker, ArchiveFile fd, const Archive& archive, std::vector<Verdict>* verdicts,
                    std::vector<DecodedMember>* decoded, int level, const std::string& never);

// Ads in an archive that one above it keeps whole: reported, kept.
void keep_all(const std::string& never, std::vector<Verdict>* verdicts) {
  for (Verdict& v : *verdicts) {
    if (!removes(v)) continue;
    v.found.action = kReported;
    v.kept_by_format = true;
    v.found.note = never;
  }
}

// The inner archive's verdicts and its members with one, its comment
// judged where it can be removed.
std::unique_ptr<Inner> inner_of(const Detectors& d, const Archive& archive, Judged judged, const std::string& never) {
  auto in = std::make_unique<Inner>();
  in->format = archive.format;
  in->members = archive.members.size();
  in->examined = judged.examined;
  in->verdicts = std::move(judged.verdicts);
  in->comment_size = archive.comment.size();
  if (never.empty() && archive_can_rewrite(archive.format)) in->comment.match = judge_comment(d, archive.comment);
  if (!never.empty()) keep_all(never, &in->verdicts);
  return in;
}

// Why the archives below this one keep their ads: the note of the nearest
// archive above them that is never rewritten, "" when none is.
std::string never_below(const std::string& never, ArchiveFormat format) {
  if (!never.empty() || archive_can_rewrite(format)) return never;
  return std::string(archive_format_name(format)) + " archive is never rewritten";
}

// Examines the archive that the verdict's member holds, at level below
// the upload.
// The member's bytes as the judging decoded them (held, when it did) are
// not decoded again.
Step examine_member(Nest* n, Worker* worker, ArchiveFile fd, const Archive& archive, Verdict* v, int level,
                    const std::string& never, TempFile* held) {
  const ArchiveMember& m = archive.members[v->index];
  if (level > kInnerLevels) {
    v->found.not_examined = past_levels();
    return Step{};
  }
  if (std::string past = past_bounds(n->used, m.uncompressed_size); !past.empty()) {
    v->found.not_examined = std::move(past);
    return Step{};
  }
  ++n->used.archives;
  n->used.decoded += m.uncompressed_size;
  InnerFile file;
  std::string why;
  ArchiveStatus status = kArchiveOk;
  if (held != nullptr) file.temp = std::move(*held), file.file = file.temp.fd;
  else status = hold_member(n, fd, archive, m, &file, &why);
  Archive inner;
  if (status == kArchiveOk) status = read_held(*n, file, &inner, &why);
  if (status == kArchiveIoError) return stopped(kOutcomeUnfinished, why);
  if (status == kArchiveNotFormat && why.empty()) return Step{};  // no archive whole: not examined, as it was
  if (status != kArchiveOk) {
    v->found.not_examined = refused_inside(status, why);
    return Step{};
  }
  const uint64_t decoded = decoded_by_judging(inner);
  if (inner.members.size() > kMostInnerMembers - n->used.members) {
    v->found.not_examined = std::string(kNested) + ", past the " + std::to_string(kMostInnerMembers) +
                            " members inside examined";
    return Step{};
  }
  if (decoded > kInnerDecodedBytes - n->used.decoded) {
    v->found.not_examined = past_decoded();
    return Step{};
  }
  n->used.members += inner.members.size();
  n->used.decoded += decoded;
  Judged judged = judge_archive(n->c, worker, file.file, inner, KeptContent{}, large_hold(n->c, n->upload, level));
  if (judged.status == kArchiveIoError) return stopped(kOutcomeUnfinished, judged.why);
  if (judged.status != kArchiveOk) {
    v->found.not_examined = refused_inside(judged.status, judged.why);
    return Step{};
  }
  std::vector<DecodedMember> held_below = std::move(judged.decoded);
  std::unique_ptr<Inner> in = inner_of(worker->detectors, inner, std::move(judged), never);
  Step step = examine_inside(n, worker, file.file, inner, &in->verdicts, &held_below, level + 1,
                             never_below(never, inner.format));
  if (!step.ok) return step;
  for (const Verdict& below : in->verdicts) in->shown.push_back(inner.members[below.index]);
  // A large one is not decoded again for its rewrite: a few at most stay held (the bytes decoded bound them;
  // one read where it lies holds nothing).
  if (m.uncompressed_size > kInnerInMemory && !in->verdicts.empty()) in->held = std::make_shared<InnerFile>(std::move(file));
  v->found.not_examined.clear();
  v->inside = std::move(in);
  return Step{};
}

// True for a verdict that tells nothing: its member is examined and holds
// no ad, no note and no archive with something to tell.
bool tells_nothing(const Verdict& v) {
  return v.found.match.kind == kNoMatch && v.found.note.empty() && v.found.not_examined.empty() && !v.inside;
}

bool inside_tells_nothing(const Inner& in) { return in.verdicts.empty() && in.comment.match.kind == kNoMatch; }

// Examines the archives that the verdicts' members hold, at level below
// the upload; drops the verdicts left with nothing to tell.
// The member's file as the judging held it, when it did, taken out of decoded.
TempFile held_by_judging(size_t index, std::vector<DecodedMember>* decoded) {
  for (DecodedMember& d : *decoded)
    if (d.index == index) return std::move(d.file);
  return TempFile{};
}

Step examine_inside(Nest* n, Worker* worker, ArchiveFile fd, const Archive& archive, std::vector<Verdict>* verdicts,
                    std::vector<DecodedMember>* decoded, int level, const std::string& never) {
  for (Verdict& v : *verdicts) {
    // What the judging held of it goes with this turn, examined or not.
    TempFile held = held_by_judging(v.index, decoded);
    if (!v.holds_archive || removes(v) || !v.unreadable.empty()) continue;
    Step step = examine_member(n, worker, fd, archive, &v, level, never, held.fd >= 0 ? &held : nullptr);
    if (!step.ok) return step;
    if (v.inside && inside_tells_nothing(*v.inside)) v.inside.reset();
  }
  std::erase_if(*verdicts, tells_nothing);
  return Step{};
}

// ---- Planning -------------------------------------------------------------

bool plan_inner(Inner* in) {
  in->keep.assign(in->members, true);
  bool any = in->comment.match.kind != kNoMatch;
  in->keep_comment = !any;
  for (const Verdict& v : in->verdicts) {
    if (!removes(v)) continue;
    in->keep[v.index] = false;
    any = true;
  }
  if (plan_nested(&in->verdicts)) any = true;
  in->rewritten = any;
  return any;
}

uint64_t planned_inner_saving(const Inner& in) {
  uint64_t saved = in.keep_comment ? 0 : in.comment_size;
  for (size_t k = 0; k < in.verdicts.size(); ++k) {
    const ArchiveMember& m = in.shown[k];
    if (!in.keep[in.verdicts[k].index]) saved += m.data_end - m.local_offset + m.directory_length;
  }
  return saved + planned_nested_saving(in.verdicts);
}

// ---- Rewriting ------------------------------------------------------------

// The new bytes written from the start of file, read back: their size
// and CRCs, for the member put in the place of the one at index, its new
// bytes that part of file. 0, or an errno.
int measure(ArchiveFile file, size_t index, bool crc16, ReplacedMember* out) {
  *out = ReplacedMember{index, file, 0, 0, 0};
  std::vector<unsigned char> buffer(1u << 16);
  uint32_t crc = kCrcStart;
  for (;;) {
    const ssize_t got =
        hostio::pread(file.fd, buffer.data(), buffer.size(), static_cast<off_t>(file.base + out->size));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;
    const size_t size = static_cast<size_t>(got);
    crc = crc32_update(crc, buffer.data(), size);
    if (crc16) out->crc16 = crc16_update(out->crc16, buffer.data(), size);
    out->size += size;
  }
  out->crc32 = crc ^ 0xFFFFFFFFu;
  out->fd.length = out->size;
  return 0;
}

// What the new file of an archive whose archives inside are rewritten is:
// the archive as read, the members it keeps, and the part of the new file
// above it that its own new bytes go to.
struct Rewritten {
  ArchiveFile read;
  const Archive& archive;
  const std::vector<bool>& keep;
  bool keep_comment;
  ArchiveFile written;
};

Step rewrite_inside(Nest* n, Guarded<Shared>* shared, const Rewritten& a, std::vector<Verdict>* verdicts,
                    const std::string& inside, Replacements* out);

// Checks the held archive's new bytes in file against it, as they were
// written.
ArchiveStatus check_inner(const Nest& n, const InnerFile& held, const Archive& archive, const Inner& in,
                          const Replacements& below, const std::vector<CopiedMember>& copied, ArchiveFile file,
                          std::string* why) {
  if (below.members.empty())
    return archive_verify(held.file, archive, in.keep, in.keep_comment, file, n.c.limits, why, &copied);
  return archive_verify_replacing(held.file, archive, in.keep, in.keep_comment, below.members, file, n.c.limits, why);
}

// Writes the held archive's new bytes into file (its place in the new file
// above it, empty from there): its kept members copied raw and the
// replaced ones found in their members' places; then checks them and,
// beside the check (on a thread of its own when the run leaves the archive
// more than one), measures them into *replaced for the member at index in
// the archive above.
ArchiveStatus write_inner(const Nest& n, const InnerFile& held, const Archive& archive, const Inner& in,
                          const Replacements& below, ArchiveFile file, size_t index, bool crc16,
                          ReplacedMember* replaced, std::string* why) {
  // One thread: copies on several into one file wait on its lock, and an archive inside is rarely large.
  // Its bytes are the new upload's: their way to the disk starts as they are written.
  const WriteMode mode{1};
  std::vector<CopiedMember> copied;
  const ArchiveStatus status =
      below.members.empty()
          ? archive_write(held.file, archive, in.keep, in.keep_comment, file, why, &copied, mode)
          : archive_write_replacing(held.file, archive, in.keep, in.keep_comment, below.members, file, why, mode);
  if (status != kArchiveOk) return status;
  ArchiveStatus checked = kArchiveOk;
  int measured = 0;
  const size_t parts = n.c.limits.threads > 1 ? 2 : 1;
  run_parts(parts, [&](size_t part) {
    if (part == 0) checked = check_inner(n, held, archive, in, below, copied, file, why);
    else measured = measure(file, index, crc16, replaced);
  });
  if (parts == 1 && checked == kArchiveOk) measured = measure(file, index, crc16, replaced);
  if (checked != kArchiveOk) return checked;
  if (measured != 0) *why = reason_of(measured);
  return measured != 0 ? kArchiveIoError : kArchiveOk;
}

// True when the upload is no longer the file examined (written to since):
// a stored archive inside is read again where it lies, its CRC not checked
// again.
bool upload_changed(const HeldFile& upload) {
  struct stat now {};
  return fstat(upload.fd, &now) != 0 || !same_file(now, upload.st);
}

// The archive inside the verdict's member, read where it lies, as the
// judging held it (a large one) or decoded again from the archive above it
// (the same bytes: their CRC is checked again), written anew into into
// without its removed members (an archive inside it rewritten first), and
// checked; its removed members' copies stored, the upload still the file
// examined. Its new bytes go into out.
Step rewrite_member(Nest* n, Guarded<Shared>* shared, ArchiveFile fd, const Archive& archive, Verdict* v,
                    const std::string& inside, ArchiveFile into, Replacements* out) {
  const ArchiveMember& m = archive.members[v->index];
  Inner& in = *v->inside;
  const std::string path = inside + shown_name(m);
  InnerFile again;
  std::string why;
  ArchiveStatus status = in.held ? kArchiveOk : hold_member(n, fd, archive, m, &again, &why);
  const InnerFile& held = in.held ? *in.held : again;
  Archive inner;
  if (status == kArchiveOk) status = read_held(*n, held, &inner, &why);
  if (status == kArchiveOk && (inner.format != in.format || inner.members.size() != in.members))
    status = kArchiveDamaged, why = "it reads otherwise than it did";
  if (status != kArchiveOk) return stopped(kOutcomeUnfinished, "the archive inside \"" + path + "\": " + why);
  Replacements below;
  Step step = rewrite_inside(n, shared, Rewritten{held.file, inner, in.keep, in.keep_comment, into}, &in.verdicts,
                             path + ":", &below);
  if (!step.ok) return step;
  ReplacedMember replaced;
  status = write_inner(*n, held, inner, in, below, into, v->index, !m.has_crc32, &replaced, &why);
  if (status != kArchiveOk)
    return stopped(kOutcomeUnfinished, "the archive inside \"" + path + "\" could not be written: " + why);
  // Its copies once its new bytes are whole, as the upload's once its new archive is.
  if (upload_changed(n->upload)) return stopped(kOutcomeUnfinished, "the archive changed while it was cleaned");
  const StoredFrom from = {held.file, inner, n->upload.st.st_mtim.tv_sec, path + ":"};
  step = store_member_copies(n->c.settings, shared, from, &in.verdicts);
  if (step.ok) step = store_comment_copy(n->c.settings, shared, inner.comment, n->upload.st.st_mtim.tv_sec, &in.comment);
  if (!step.ok) return step;
  out->members.push_back(replaced);
  if (in.held) out->spent.push_back(std::move(in.held));
  return Step{};
}

// The verdicts whose archives inside lose members, in the order of their
// members: each one's place in the new file follows from those before it.
std::vector<Verdict*> rewritten_in_order(std::vector<Verdict>* verdicts) {
  std::vector<Verdict*> out;
  for (Verdict& v : *verdicts)
    if (v.inside && v.inside->rewritten) out.push_back(&v);
  std::sort(out.begin(), out.end(), [](const Verdict* a, const Verdict* b) { return a->index < b->index; });
  return out;
}

// Rewrites the archives inside the verdicts' members that lose members,
// each into its place in a's new file.
Step rewrite_inside(Nest* n, Guarded<Shared>* shared, const Rewritten& a, std::vector<Verdict>* verdicts,
                    const std::string& inside, Replacements* out) {
  for (Verdict* v : rewritten_in_order(verdicts)) {
    uint64_t at = 0;
    std::string why;
    const ArchiveStatus status =
        archive_replaced_offset(a.read, a.archive, a.keep, a.keep_comment, out->members, v->index, &at, &why);
    if (status != kArchiveOk)
      return stopped(kOutcomeUnfinished, "the archive inside \"" + inside + shown_name(a.archive.members[v->index]) +
                                             "\" has no place in the new archive: " + why);
    Step step =
        rewrite_member(n, shared, a.read, a.archive, v, inside, ArchiveFile(a.written.fd, a.written.base + at), out);
    if (!step.ok) return step;
  }
  return Step{};
}

}  // namespace

// ---- The held files -------------------------------------------------------

InnerFile::~InnerFile() {
  if (owned >= 0) close(owned);
  if (in_memory != nullptr) *in_memory -= charged;
}

InnerFile::InnerFile(InnerFile&& other) noexcept
    : file(other.file), owned(other.owned), temp(std::move(other.temp)), charged(other.charged),
      in_memory(other.in_memory) {
  other.file = ArchiveFile();
  other.owned = -1;
  other.charged = 0;
  other.in_memory = nullptr;
}

InnerFile& InnerFile::operator=(InnerFile&& other) noexcept {
  if (this == &other) return *this;
  if (owned >= 0) close(owned);
  if (in_memory != nullptr) *in_memory -= charged;
  file = other.file;
  owned = other.owned;
  temp = std::move(other.temp);
  charged = other.charged;
  in_memory = other.in_memory;
  other.file = ArchiveFile();
  other.owned = -1;
  other.charged = 0;
  other.in_memory = nullptr;
  return *this;
}

// ---- The calls ------------------------------------------------------------

LargeHold large_hold(const CleanContext& context, const HeldFile& upload, int level) {
  if (context.options.quick || level >= kInnerLevels) return LargeHold{};
  return LargeHold{&upload, kInnerInMemory, kInnerDecodedBytes, kHeldByJudging};
}

Step examine_nested(const CleanContext& context, Worker* worker, ArchiveWork* w) {
  if (context.options.quick) return Step{};
  Nest n{context, w->held, &w->inner_in_memory, {}};
  Step step = examine_inside(&n, worker, w->held.fd, w->archive, &w->verdicts, &w->decoded, 1,
                             never_below("", w->archive.format));
  w->decoded.clear();
  return step;
}

bool plan_nested(std::vector<Verdict>* verdicts) {
  bool any = false;
  for (Verdict& v : *verdicts)
    if (v.inside && plan_inner(v.inside.get())) any = true;
  return any;
}

uint64_t planned_nested_saving(const std::vector<Verdict>& verdicts) {
  uint64_t saved = 0;
  for (const Verdict& v : verdicts)
    if (v.inside && v.inside->rewritten) saved += planned_inner_saving(*v.inside);
  return saved;
}

void number_nested_copies(const Settings& settings, Guarded<Shared>* shared, std::vector<Verdict>* verdicts) {
  for (Verdict& v : *verdicts) {
    if (!v.inside || !v.inside->rewritten) continue;
    number_nested_copies(settings, shared, &v.inside->verdicts);
    number_member_copies(settings, shared, &v.inside->verdicts);
    number_comment_copy(settings, shared, &v.inside->comment);
  }
}

Step rewrite_nested(const CleanContext& context, Guarded<Shared>* shared, ArchiveWork* w, int written,
                    Replacements* out) {
  Nest n{context, w->held, &w->inner_in_memory, {}};
  return rewrite_inside(&n, shared, Rewritten{w->held.fd, w->archive, w->keep, w->keep_comment, written}, &w->verdicts,
                        "", out);
}
