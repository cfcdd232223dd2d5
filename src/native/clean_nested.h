// The archives inside an upload, for purgex clean: a member whose decoded
// bytes are an archive is read where it lies when it is stored (a part of
// the file above it), else held whole (in memory up to a bound, else in a
// locked temporary file beside the upload), read with the same readers and
// its members judged as the upload's are, two levels below the upload; an
// inner archive with ads removed is rewritten straight into its place in
// the new file of the archive above it, checked, and found there, stored,
// when that archive is written.
// Every bound is a named constant in clean_nested.cpp; past one, and at the
// third level down, an archive inside stays not examined, with its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "archive/archive.h"
#include "native/clean_work.h"
#include "native/temp.h"

// The bytes of an archive inside the upload, held while they are read: the
// part of the file above that holds them, a memory file, or a temporary
// file beside the upload (in the temporary directory, unnamed, where the
// upload's directory takes none). Owned (move-only): the files it holds
// closed (and the temporary file removed) at the end of its scope.
struct InnerFile {
  ArchiveFile file;         // what is read; fd -1: none
  int owned = -1;           // the memory file or unnamed file it holds; -1: none
  TempFile temp;            // its file on disk, when it is held there
  uint64_t charged = 0;     // bytes it counts against the memory bound
  uint64_t* in_memory = nullptr;  // the count it is charged to

  InnerFile() = default;
  ~InnerFile();
  InnerFile(InnerFile&& other) noexcept;
  InnerFile& operator=(InnerFile&& other) noexcept;
  InnerFile(const InnerFile&) = delete;
  InnerFile& operator=(const InnerFile&) = delete;
};

// Which large members of an archive at level below the upload (0 the
// upload itself) the judging decodes whole into files when they hold
// archives: none under --quick, or when those archives would lie past the
// levels examined.
LargeHold large_hold(const CleanContext& context, const HeldFile& upload, int level);

// Examines the archives that the members of w's archive hold (known by
// their decoded bytes, whatever their names; not under --quick, which
// leaves them not examined): each is read and judged, and so the archives
// in its members, one level further. A verdict whose archive was examined
// gets it in its inside and loses its "not examined"; one whose archive is
// damaged or unsafe, at the third level, or past a bound, keeps a "not
// examined" that says why. Verdicts left with nothing to tell are dropped.
// Done, or stopped unfinished when the upload or a held file cannot be
// read or a file to hold an archive cannot be made.
Step examine_nested(const CleanContext& context, Worker* worker, ArchiveWork* w);

// Sets the keep flags of every archive inside the verdicts' members from
// their verdicts, as plan_removal does the upload's. True when something
// inside is to be removed.
[[nodiscard]] bool plan_nested(std::vector<Verdict>* verdicts);

// The bytes that removing the planned members inside would save, as their
// directories tell them (for -n).
uint64_t planned_nested_saving(const std::vector<Verdict>& verdicts);

// Under -n: takes the numbers that rewrite_nested's stored copies would
// take, in the same order.
void number_nested_copies(const Settings& settings, Guarded<Shared>* shared, std::vector<Verdict>* verdicts);

// The new bytes of the archives inside the upload that lose members: what
// archive_write_replacing finds in their members' places in the new file.
struct Replacements {
  std::vector<ReplacedMember> members;  // in directory order, each a part of the new file
  std::vector<std::shared_ptr<InnerFile>> spent;  // the large ones' old bytes as held, dropped once written
};

// Writes the new bytes of each archive inside w's members that loses
// members into written (w's new file, empty) where w's writer puts them (an
// archive inside it first, into its place in those), checks them, and
// stores the copies of its removed members. Done with *out filled (empty
// when nothing inside is removed), or stopped unfinished.
Step rewrite_nested(const CleanContext& context, Guarded<Shared>* shared, ArchiveWork* w, int written,
                    Replacements* out);
