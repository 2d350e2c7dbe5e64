// The daemon's signal descriptor: the start-up thread blocks SIGINT, SIGTERM and SIGQUIT
// and waits on a descriptor for them (SIGKILL cannot be blocked or read, so it is not in
// the set: a killed daemon leaves its host changes behind).
#pragma once

// Blocks the set for the calling thread and returns a blocking signal descriptor on it;
// negative on failure (the reason is printed to standard output).
int signalfd_alloc();
// Reads signal records until one of the exit signals arrives.
void signalfd_wait_exit(int sfd);
