// The format-neutral calls: the probe by magic bytes, and read, extract,
// write and verify passed to the format's own layer.
#include "archive/archive.h"

#include "archive/archive_io.h"
#include "archive/arj.h"
#include "archive/lha.h"
#include "archive/listed.h"
#include "archive/zip.h"

using archive_io::fail;

namespace {

ArchiveStatus not_rewritable(ArchiveFormat format, std::string* reason) {
  return fail(reason, format == kArchiveFormatUnknown ? kArchiveBadArgument : kArchiveUnsupported,
              "archives of this format are only listed, never rewritten");
}

}  // namespace

// ZIP first (its self-extractors have their end record at the file's end),
// then the magic at the start, then the stubs of ARJ and LHA self-extractors.
ArchiveFormat archive_probe(int fd) {
  if (zip_probe(fd)) return kArchiveFormatZip;
  ArchiveFormat listed = listed_probe(fd);
  if (listed != kArchiveFormatUnknown) return listed;
  if (arj_probe(fd)) return kArchiveFormatArj;
  if (lha_probe(fd)) return kArchiveFormatLha;
  return kArchiveFormatUnknown;
}

bool archive_can_rewrite(ArchiveFormat format) {
  return format == kArchiveFormatZip || format == kArchiveFormatLha || format == kArchiveFormatArj;
}

ArchiveStatus archive_read(int fd, ArchiveFormat format, const ArchiveLimits& limits, Archive* archive,
                           std::string* reason) {
  ArchiveStatus status;
  switch (format) {
    case kArchiveFormatZip:
      status = zip_read(fd, limits, archive, reason);
      break;
    case kArchiveFormatLha:
      status = lha_read(fd, limits, archive, reason);
      break;
    case kArchiveFormatArj:
      status = arj_read(fd, limits, archive, reason);
      break;
    case kArchiveFormatRar:
    case kArchiveFormatSevenZip:
    case kArchiveFormatTar:
      status = listed_read(fd, format, limits, archive, reason);
      break;
    default:
      *archive = Archive{};
      return fail(reason, kArchiveBadArgument, "no format to read the archive as");
  }
  if (status == kArchiveOk) archive->format = format;
  return status;
}

ArchiveStatus archive_extract(int fd, const Archive& archive, const ArchiveMember& member, size_t bound,
                              std::string* data, std::string* reason) {
  switch (archive.format) {
    case kArchiveFormatZip:
      return zip_inflate(fd, member, bound, data, reason);
    case kArchiveFormatLha:
      return lha_extract(fd, member, bound, data, reason);
    case kArchiveFormatArj:
      return arj_extract(fd, member, bound, data, reason);
    case kArchiveFormatRar:
    case kArchiveFormatSevenZip:
    case kArchiveFormatTar:
      return listed_extract(fd, archive.format, member, bound, data, reason);
    default:
      data->clear();
      return fail(reason, kArchiveBadArgument, "the archive was not read by archive_read");
  }
}

ArchiveStatus archive_write(int in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                            int out_fd, std::string* reason, std::vector<CopiedMember>* copied, unsigned threads) {
  switch (archive.format) {
    case kArchiveFormatZip:
      return zip_write(in_fd, archive, keep, keep_comment, out_fd, reason, copied, threads);
    case kArchiveFormatLha:
      return lha_write(in_fd, archive, keep, out_fd, reason, copied, threads);
    case kArchiveFormatArj:
      return arj_write(in_fd, archive, keep, keep_comment, out_fd, reason, copied, threads);
    default:
      return not_rewritable(archive.format, reason);
  }
}

ArchiveStatus archive_verify(int in_fd, const Archive& archive, const std::vector<bool>& keep, bool keep_comment,
                             int written_fd, const ArchiveLimits& limits, std::string* reason,
                             const std::vector<CopiedMember>* copied) {
  switch (archive.format) {
    case kArchiveFormatZip:
      return zip_verify(in_fd, archive, keep, keep_comment, written_fd, limits, reason, copied);
    case kArchiveFormatLha:
      return lha_verify(in_fd, archive, keep, written_fd, limits, reason, copied);
    case kArchiveFormatArj:
      return arj_verify(in_fd, archive, keep, keep_comment, written_fd, limits, reason, copied);
    default:
      return not_rewritable(archive.format, reason);
  }
}
