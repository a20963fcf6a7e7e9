/*
 * Forks a child to run a callable and collects what it writes to standard output and error. Each
 * sink first becomes a descriptor for the child and, where output can be read live, one for the
 * parent. After the fork the parent closes its copies of the child's ends, because a pipe reports
 * its end only once no write end is left open. It then drains both streams, reaps the child, and
 * last of all reads back any temporary files.
 */
#include "support/child_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace tarnwick::testing {

namespace {

struct Prepared {
  int child_fd = -1;   // what the child gets as its stream
  int parent_fd = -1;  // what the parent reads (-1: nothing to read)
  std::string file;    // temp file to read after the child ends
};

Prepared prepare(Sink sink) {
  Prepared p;
  switch (sink) {
    case Sink::Pipe:
    case Sink::ClosedPipe: {
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      p.child_fd = fds[1];
      // The read end is closed before the fork, so neither process holds it and a write by the
      // child fails at once.
      if (sink == Sink::ClosedPipe) {
        ::close(fds[0]);
      } else {
        p.parent_fd = fds[0];
      }
      break;
    }
    case Sink::DevFull:
      p.child_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (p.child_fd < 0) throw std::runtime_error("open /dev/full");
      break;
    case Sink::File: {
      // mkstemp fills in the X's in place, so this must be a writable array, and afterwards it
      // holds the real name.
      char name[] = "/tmp/tarnwick-capture-XXXXXX";
      p.child_fd = ::mkstemp(name);
      if (p.child_fd < 0) throw std::runtime_error("mkstemp");
      p.file = name;
      break;
    }
    case Sink::Terminal: {
      int master = ::posix_openpt(O_RDWR | O_NOCTTY);
      if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        throw std::runtime_error("posix_openpt");
      int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
      if (slave < 0) throw std::runtime_error("open pty");
      // Raw mode turns off output processing; otherwise the terminal would turn "\n" into "\r\n"
      // and the captured text would differ from what was written.
      termios t{};
      ::tcgetattr(slave, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(slave, TCSANOW, &t);
      p.child_fd = slave;
      p.parent_fd = master;
      break;
    }
  }
  return p;
}

std::string read_file(const std::string& name) {
  std::string out;
  FILE* f = std::fopen(name.c_str(), "rb");
  // A file that cannot be opened gives the same empty string as a child that wrote nothing.
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  ::unlink(name.c_str());
  return out;
}

}  // namespace

void read_both(int out_fd, int err_fd, std::string& out, std::string& err, int wait_ms) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* dest[2] = {&out, &err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // The limit covers one wait, not the whole call: each arrival of data starts it afresh.
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up without POLLIN also leads to a read, which is how the end of a stream is
      // noticed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        dest[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of a pipe, or EIO from a terminal whose last user has gone.
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the outer loop stops once both are -1.
        fds[i].fd = -1;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
}

ChildResult run_in_child(const std::function<int()>& body, Sink out_sink, Sink err_sink) {
  Prepared out = prepare(out_sink);
  Prepared err = prepare(err_sink);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::dup2(out.child_fd, STDOUT_FILENO);
    ::dup2(err.child_fd, STDERR_FILENO);
    if (out.parent_fd >= 0) ::close(out.parent_fd);
    if (err.parent_fd >= 0) ::close(err.parent_fd);
    ::close(out.child_fd);
    ::close(err.child_fd);
    // A body that throws exits with 125. Since _exit does not flush stdio, the body must flush
    // buffered output itself.
    int code = 125;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(out.child_fd);
  ::close(err.child_fd);

  ChildResult result;
  // Draining comes before waitpid: a child blocked on a full pipe would never exit.
  read_both(out.parent_fd, err.parent_fd, result.out, result.err, -1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!out.file.empty()) result.out = read_file(out.file);
  if (!err.file.empty()) result.err = read_file(err.file);
  return result;
}

}  // namespace tarnwick::testing
