/*
 * Runs one thread that blocks in epoll and calls the handler of whichever descriptor became ready,
 * finding its PollFD through the event's data pointer. Adding and re-arming go through one helper
 * that builds the same one-shot registration, so poll_thread_wait has to be called before the
 * descriptor can report again. The PollFD is registered by address and has to stay alive while it
 * is registered. A null data pointer stands for the stop descriptor, which destruct writes to
 * after clearing is_run and before joining.
 */
#include "common/PollThread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ThreadPool/ThreadPool.h"
#include "common/log.h"

PollThread g_net_dev_recv_poll_thread;

bool poll_fd_is_valid(const PollFD *poll_fd) {
  return poll_fd != nullptr && poll_fd->fd >= 1 && poll_fd->object != nullptr && poll_fd->event_handle != nullptr;
}

bool poll_thread_config_is_valid(const PollThreadConfig *config) {
  return config != nullptr && config->events != 0 && config->max_fds_num != 0 && config->thread_name != nullptr &&
         config->thread_name[0] != '\0';
}

// Handlers run here one after another, so a slow one delays the rest of the batch. The 1000 ms
// timeout also bounds how long a cleared is_run goes unnoticed when no stop descriptor could be
// made.
static void poll_thread_proc(PollThread *pt) {
  auto *events = static_cast<struct epoll_event *>(calloc(pt->max_fds_num, sizeof(struct epoll_event)));
  prctl(PR_SET_NAME, pt->thread_name, 0, 0, 0);
  thread_pool_register(&g_thread_pool, THREAD_TYPE_POLL);
  while (pt->is_run.load(std::memory_order_acquire)) {
    int ret = epoll_wait(pt->epoll_fd, events, static_cast<int>(pt->max_fds_num), 1000);
    if (ret == 0) {
      LOG_INFO("recv poll nothing");
      continue;
    }
    if (ret < 0) {
      int e = errno;
      if (e == EAGAIN || e == EINTR) {
        LOG_DEBUG("recv poll nothing: ret %d, errno %u:%s", ret, e, strerror(e));
      } else {
        LOG_ERROR("recv poll failed: ret %d, errno %u:%s", ret, e, strerror(e));
      }
      continue;
    }
    for (int i = 0; i < ret; i++) {
      auto *poll_fd = static_cast<PollFD *>(events[i].data.ptr);
      if (poll_fd == nullptr) continue;  // the stop descriptor
      poll_fd->event_handle(poll_fd->object);
    }
  }
  free(events);
}

int poll_thread_construct(PollThread *pt, const PollThreadConfig *config) {
  if (!poll_thread_config_is_valid(config)) return -1;
  pt->events = config->events;
  pt->max_fds_num = config->max_fds_num;
  snprintf(pt->thread_name, sizeof(pt->thread_name), "%s", config->thread_name);
  // max_fds_num sizes the batch and does not cap registrations: with a value of 4 and 6 ready
  // descriptors, one wait returns 4 and the other 2 are left for a later one.
  pt->epoll_fd = epoll_create(static_cast<int>(config->max_fds_num));
  if (pt->epoll_fd < 0) return -1;
  pt->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (pt->stop_fd >= 0) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    epoll_ctl(pt->epoll_fd, EPOLL_CTL_ADD, pt->stop_fd, &ev);
  }
  // Set before the thread starts, or its loop could read false and end at once.
  pt->is_run.store(true);
  pt->thread = std::thread(poll_thread_proc, pt);
  return 0;
}

void poll_thread_destruct(PollThread *pt) {
  // A poller that is already joined returns here, so a second call closes nothing twice.
  if (!pt->thread.joinable()) return;
  pt->is_run.store(false, std::memory_order_release);
  if (pt->stop_fd >= 0) {
    uint64_t one = 1;
    (void)!write(pt->stop_fd, &one, sizeof(one));
  }
  pt->thread.join();
  if (pt->stop_fd >= 0) close(pt->stop_fd);
  close(pt->epoll_fd);
  pt->stop_fd = -1;
  pt->epoll_fd = -1;
}

static int poll_thread_ctl(PollThread *pt, int op, PollFD *poll_fd) {
  // A receiver without a working descriptor never reaches the poller.
  if (!poll_fd_is_valid(poll_fd)) return -1;
  struct epoll_event ev = {};
  ev.events = pt->events | EPOLLONESHOT | EPOLLET;
  ev.data.ptr = poll_fd;
  int ret = epoll_ctl(pt->epoll_fd, op, poll_fd->fd, &ev);
  if (ret != 0) {
    int e = errno;
    LOG_ERROR("epoll_ctl failed: op %d, fd %d, errno %u:%s", op, poll_fd->fd, e, strerror(e));
  }
  return ret;
}

int poll_thread_add(PollThread *pt, PollFD *poll_fd) { return poll_thread_ctl(pt, EPOLL_CTL_ADD, poll_fd); }
int poll_thread_wait(PollThread *pt, PollFD *poll_fd) { return poll_thread_ctl(pt, EPOLL_CTL_MOD, poll_fd); }
int poll_thread_del(PollThread *pt, PollFD *poll_fd) {
  if (!poll_fd_is_valid(poll_fd)) return -1;
  return epoll_ctl(pt->epoll_fd, EPOLL_CTL_DEL, poll_fd->fd, nullptr);
}
