#include "native/log.h"

#include <fcntl.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/session_log.h"
#include "native/files.h"

namespace {
// Tries of the open: a pause of up to 2 ms and 50 ms between them, about
// ten seconds in all, for a target build that holds the log its whole run.
constexpr int kLogTries = 200;
}  // namespace

void start_log_block(std::string* block, time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  const SessionStamp stamp = {local.tm_mon + 1, local.tm_mday, local.tm_year, local.tm_hour, local.tm_min, local.tm_sec};
  block->clear();
  add_log_line(block, log_header_line(stamp));
}

void add_log_line(std::string* block, const std::string& text) {
  *block += text;
  *block += "\r\n";
}

std::string log_name(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

int append_log_block(const std::string& host_path, const std::string& block) {
  int fd = -1;
  // Never through a link (ELOOP), and never waiting on a fifo or a device,
  // which the type check then refuses.
  for (int attempt = 0; attempt < kLogTries && fd < 0; ++attempt) {
    fd = open_marked(host_path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, false, true,
                     kShareDenyWrite);
    if (fd < 0 && errno != EBUSY) return errno;
    if (fd < 0) usleep(50000);
  }
  if (fd < 0) return EBUSY;
  struct stat st {};
  int error = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (error != 0) {
    close(fd);
    return error;
  }
  error = write_all(fd, block.data(), block.size());
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}
