// The floor of reading many archives' directories: walks a tree and reads
// the last 64 KB of every regular file (the whole of a smaller one) once,
// doing nothing else. A ZIP's directory and end record lie there, so db
// discover cannot read less of a small ZIP.
//
//   tail_floor <dir>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

unsigned long long files = 0, bytes = 0;
unsigned char buffer[65536];

void walk(int dir_fd) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (e->d_type == DT_DIR) {
      const int sub = openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) walk(sub);
      continue;
    }
    if (e->d_type != DT_REG) continue;
    const int fd = openat(dir_fd, e->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0) {
      const off_t length = st.st_size < static_cast<off_t>(sizeof buffer) ? st.st_size : sizeof buffer;
      const ssize_t got = pread(fd, buffer, static_cast<size_t>(length), st.st_size - length);
      if (got > 0) bytes += static_cast<unsigned long long>(got);
      ++files;
    }
    close(fd);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tail_floor <dir>\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  walk(fd);
  std::printf("%llu files, %llu bytes read\n", files, bytes);
  return 0;
}
