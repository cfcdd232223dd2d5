// The I/O floor of a scan: enumerates one directory and reads every regular
// file below 65536 bytes once through an 8 KB buffer, doing nothing else.
// Whatever a scan costs beyond this is the scan's own work.
//
//   io_floor <dir>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: io_floor <dir>\n");
    return 2;
  }
  DIR* dir = opendir(argv[1]);
  if (dir == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const int dir_fd = dirfd(dir);
  static unsigned char buffer[8192];
  unsigned long long files = 0, bytes = 0;
  while (struct dirent* entry = readdir(dir)) {
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    ++files;
    if (st.st_size >= 65536) continue;
    const int fd = openat(dir_fd, entry->d_name, O_RDONLY);
    if (fd < 0) continue;
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<unsigned long long>(got);
    close(fd);
  }
  closedir(dir);
  std::printf("%llu files, %llu bytes read\n", files, bytes);
  return 0;
}
