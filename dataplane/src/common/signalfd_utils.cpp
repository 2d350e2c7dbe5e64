#include "common/signalfd_utils.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

int signalfd_alloc() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  // SIGKILL is left out: it can be neither blocked nor read through a descriptor (the
  // kernel ignores it in the mask), so naming it here would only suggest a clean-up that
  // can never run after a kill -9.
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  int ret = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (ret != 0) {
    printf("sigprocmask failed: ret %d, errno %u:%s\n", ret, (unsigned)ret, strerror(ret));
    return -1;
  }
  int fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    printf("signalfd failed: ret %d, errno %u:%s\n", fd, (unsigned)e, strerror(e));
    return -1;
  }
  return fd;
}

void signalfd_wait_exit(int sfd) {
  for (;;) {
    struct signalfd_siginfo info;
    ssize_t ret = read(sfd, &info, sizeof(info));
    if (ret != (ssize_t)sizeof(info)) {
      int e = errno;
      printf("signal fd read failed: fd %d, ret %d, errno %u:%s\n", sfd, (int)ret, (unsigned)e, strerror(e));
      fflush(stdout);
      continue;
    }
    unsigned signo = info.ssi_signo;
    printf("signal fd read: fd %d, signal %u:%s\n", sfd, signo, strsignal((int)signo));
    fflush(stdout);
    if (signo == SIGINT || signo == SIGQUIT || signo == SIGKILL || signo == SIGTERM) return;
  }
}
