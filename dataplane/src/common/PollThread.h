// PollThread: one thread that waits on many descriptors with epoll and calls each ready
// descriptor's handler.  Registrations are one-shot and edge-triggered: a descriptor wakes
// the thread once and stays silent until its owner re-arms it with poll_thread_wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

typedef void (*PollFDEventHandle)(void *object);

struct PollFD {
  int fd;
  void *object;
  PollFDEventHandle event_handle;
};

// fd at least 1 and both object and event_handle set.
bool poll_fd_is_valid(const PollFD *poll_fd);

struct PollThreadConfig {
  uint32_t events;  // epoll event mask
  uint32_t max_fds_num;
  const char *thread_name;
};

bool poll_thread_config_is_valid(const PollThreadConfig *config);

struct PollThread {
  uint32_t events;
  uint32_t max_fds_num;
  char thread_name[16];
  int epoll_fd;
  int stop_fd;  // eventfd that ends the wait of poll_thread_stop
  std::atomic<bool> is_run;
  std::thread thread;
};

// The process-wide poller of the packet receivers ("net_dev_recv").
extern PollThread g_net_dev_recv_poll_thread;

// Creates the epoll instance and starts the thread (which registers as the pool's poll
// thread).  0, or -1 when the epoll instance cannot be made.
int poll_thread_construct(PollThread *poll_thread, const PollThreadConfig *config);
// Stops and joins the thread and closes its descriptors.  The daemon never calls it.
void poll_thread_destruct(PollThread *poll_thread);
// Registers the descriptor (EPOLL_CTL_ADD, one-shot).  0, or -1 for an invalid PollFD or
// a refused registration (logged).
int poll_thread_add(PollThread *poll_thread, PollFD *poll_fd);
// Re-arms the descriptor (EPOLL_CTL_MOD).
int poll_thread_wait(PollThread *poll_thread, PollFD *poll_fd);
// Removes the descriptor (EPOLL_CTL_DEL); for teardown.
int poll_thread_del(PollThread *poll_thread, PollFD *poll_fd);
