/* The floor of any poller: a process that only sleeps the longest idle
   back-off of a follower (50 ms), for the idle-CPU baselines. */
#include <time.h>
int main(void) {
  struct timespec t = {0, 50000000};
  for (;;) nanosleep(&t, 0);
}
