// The table of archive formats behind archive.h: a row a format with its
// name, its probe, its reader, decoder, writer and check, and what its
// decoders can read; and the bids by which the probes tell the formats
// apart. Internal to src/archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"

// Where a probe found its format's signature in a file.
enum ProbePlace : int {
  kProbeNone = 0,       // no signature
  kProbeTail = 1,       // only a record near the file's end (ZIP's end record)
  kProbeAfterStub = 2,  // a header after a self-extractor's stub
  kProbeAtStart = 3,    // a header at offset 0
};

// How much of a found signature the probe checked.
enum ProbeConfidence : int {
  kProbeMagic = 0,    // magic bytes only
  kProbeChecked = 1,  // a header whose checksum or CRC holds, or that the archive's directory points at
};

// What one format's probe found in a file.
struct ProbeBid {
  ProbePlace place = kProbeNone;
  uint64_t offset = 0;  // where the header starts (the end record, for a bid from the tail)
  ProbeConfidence confidence = kProbeMagic;
  bool unreadable = false;  // a read of the file failed: the format cannot be told
};

// No bid, after a search of the file that gave status: unreadable when the
// search could not read it.
inline ProbeBid no_bid(ArchiveStatus status) {
  ProbeBid bid;
  bid.unreadable = status == kArchiveIoError;
  return bid;
}

// How far a probe looks.
enum ProbeReach : int {
  kProbeStartOnly = 0,  // a header at offset 0 only: mostly the head alone
  kProbeWhole = 1,      // also after a stub and in the tail
  kProbeFromEnd = 2,    // only what the format's directory at the file's end shows (rows with directory_at_end)
};

// The bytes of a file's start that every probe is given, read once.
inline constexpr size_t kProbeHead = 4096;

// What a probe looks at: the file, its size and its first bytes.
struct ProbeInput {
  ArchiveFile fd = -1;
  uint64_t size = 0;
  std::string_view head;  // the first kProbeHead bytes, all of a smaller file
};

// Where a decoder hands a member's data, in order, a piece at a time. A
// status other than kArchiveOk from put stops the decoding, and the decoder
// returns it (put has set the reason).
struct DecodeSink {
  void* context;
  ArchiveStatus (*put)(void* context, const unsigned char* data, size_t size, std::string* reason);
};

// A kept member that the writer writes anew rather than copies: its index
// in the archive and the bytes it takes in the new file.
struct FreshMember {
  size_t index;
  uint64_t length;
};

// Where a writer of new stored bytes in some members' place puts the first
// member in its new file, and the room of each ordered replaced member
// there (its new header and bytes): the writer's own plan.
using ReplacedLayout = ArchiveStatus (*)(ArchiveFile in_fd, const Archive& archive, bool keep_comment,
                                         const std::vector<const ReplacedMember*>& ordered, uint64_t* first,
                                         std::vector<FreshMember>* fresh, std::string* reason);

// One format's calls. Every call but probe and can_decode returns an
// ArchiveStatus with its reason; write and verify are null for a format that
// is only listed and read, and so are write_replacing and verify_replacing
// (which a row may leave out).
struct FormatOps {
  ArchiveFormat format;
  const char* name;  // how a message names an archive of it: "a ZIP", "an LHA"
  // The bid on the file: at kProbeStartOnly, a bid at the start or none; at
  // kProbeWhole, the best the format finds anywhere.
  ProbeBid (*probe)(const ProbeInput& file, ProbeReach reach);
  // The format's directory sits at the file's end (ZIP): a reader of the
  // format finds its members from there whatever the file's start holds, so
  // the probe asks for that reading (kProbeFromEnd) beside a header at the
  // start, and two readings that both check out make the file ambiguous.
  bool directory_at_end;
  // False when the signature does not settle the format (tar's compressed
  // forms need not hold a tar): a kArchiveNotFormat from read then says that
  // the file is no archive, not a refused archive of the format.
  bool probe_certain;
  ArchiveStatus (*read)(ArchiveFile fd, const ArchiveLimits& limits, Archive* archive, std::string* reason);
  ArchiveStatus (*extract)(ArchiveFile fd, const ArchiveMember& member, size_t bound, std::string* data,
                           std::string* reason);
  // False, with why, for a member (not encrypted) whose data the decoder
  // lacks the means to read; null when it reads every member.
  bool (*can_decode)(const ArchiveMember& member, std::string* why);
  // Decodes the member's whole data into sink, in bounded memory: what only
  // the format can check (LHA's CRC-16, a stream that ends before its packed
  // bytes do) it checks; the caller counts the bytes and checks the size and
  // CRC-32. Null: archive_test_member extracts the member in memory instead.
  ArchiveStatus (*decode)(ArchiveFile fd, const ArchiveMember& member, const DecodeSink& sink, std::string* reason);
  ArchiveStatus (*write)(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                         ArchiveFile out_fd, std::string* reason, std::vector<CopiedMember>* copied, WriteMode mode);
  ArchiveStatus (*verify)(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                          ArchiveFile written_fd, const ArchiveLimits& limits, std::string* reason,
                          const std::vector<CopiedMember>* copied);
  // As write and verify, with new stored bytes in some members' place
  // (archive_write_replacing, archive_verify_replacing); null for a format
  // whose members cannot be replaced.
  ArchiveStatus (*write_replacing)(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                   bool keep_comment, const std::vector<ReplacedMember>& replaced, ArchiveFile out_fd,
                                   std::string* reason, WriteMode mode) = nullptr;
  ArchiveStatus (*verify_replacing)(ArchiveFile in_fd, const Archive& archive, const std::vector<bool>& keep,
                                    bool keep_comment, const std::vector<ReplacedMember>& replaced, ArchiveFile written_fd,
                                    const ArchiveLimits& limits, std::string* reason) = nullptr;
  // write_replacing's layout; null where write_replacing is.
  ReplacedLayout layout = nullptr;
  // The method of a member stored as it is (ARC's 2); -1 for a format
  // whose members are not replaced.
  int stored_method = -1;
};

// The best of some bids, by rule and never by their order: its index
// (-1 when none found a signature) and, when another is as good, that one's
// (-1 when none is): two formats then claim the file alike.
struct BidPick {
  int best = -1;
  int rival = -1;
};

// The best of count bids: the place first (at the start, after a stub, in
// the tail), then the smaller offset (a header inside an earlier archive's
// members is not the file's), then the confidence.
BidPick pick_bid(const ProbeBid* bids, size_t count);
