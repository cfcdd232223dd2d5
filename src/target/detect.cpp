#include "target/detect.h"

#include <cstdio>

#include "config/config.h"
#include "core/session_log.h"
#include "target/fingerprint.h"

namespace {

// The file being examined: the entry just listed, opened in the listing's
// own directory (by its path when there is no listing), and only while it
// is the very file that was listed.
struct ListedFile {
  const ScanState* state;
  const FileEntry* entry;
  const char* path;
  HandleReader handle;
};

OpenResult open_listed(void* context) {
  ListedFile* file = static_cast<ListedFile*>(context);
  const ScanState& state = *file->state;
  const int handle = state.find != nullptr ? open_listed_handle(state.find, kDenyReadWrite)
                                           : open_handle(file->path, kReadOnly, kDenyReadWrite);
  if (handle < 0) return kFileOpenFailed;
  if (!handle_is_file(handle, file->entry->id)) {
    close_handle(handle);
    return kFileReplaced;
  }
  file->handle.handle = handle;
  return kFileOpened;
}

int read_listed(void* context, unsigned char* buffer, int size) {
  return read_from_handle(&static_cast<ListedFile*>(context)->handle, buffer, size);
}

void close_listed(void* context) { close_handle_reader(&static_cast<ListedFile*>(context)->handle); }

// The detection line starts with the match's label; dispose_ad adds the result.
void set_label(ScanState* state, const Match& match) {
  if (match.kind == kNoMatch) return;
  std::snprintf(state->line, sizeof state->line, "%s", log_match_label(match.kind, match.keyword_set).c_str());
}

}  // namespace

int detect_ad(ScanState* state, FileEntry* entry, const char* path, Match* match) {
  // The handle starts at -1, meaning none is open, until open_listed succeeds.
  ListedFile file = {state, entry, path, {-1}};
  const FileReader reader = {&file, open_listed, read_listed, close_listed};
  const ReadBuffer fingerprint = fingerprint_buffer();
  const Detectors detectors = {state->database, &state->database_sizes, &state->names, &state->keywords,
                               g_disk_buffer, g_config.disk_buffer_size, fingerprint.data, fingerprint.size};
  const int status = decide_file(detectors, entry->name, entry->size, reader, match);
  if (status == 0) set_label(state, *match);
  return status;
}
