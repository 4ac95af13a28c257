#include <stdatomic.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "standin.h"

#define MAX_EVENTS 256
#define MAX_FAILURES 8

static StandinCounts counts;
static StandinSgemm last_sgemm;
/* Each entry keeps at most 31 characters plus the terminator; standin_event cuts longer names. */
static char events[MAX_EVENTS][32];
static size_t n_events;
/* A slot is free while remaining is 0; remaining counts the matching calls still to come before
   its status fires. */
static struct {
  char fn[32];
  int remaining;
  int status;
} failures[MAX_FAILURES];
static int device_status;
static int device_count = 1;
static int null_handle;
/* Atomics only, no lock: a process may fork while a call waits in the hold,
   and its child must never find a lock held by a thread it does not have. */
static atomic_int owner;
static atomic_int hold;
static atomic_int hold_load;
static atomic_int held;

void standin_reset(void) {
  memset(&counts, 0, sizeof counts);
  memset(&last_sgemm, 0, sizeof last_sgemm);
  memset(failures, 0, sizeof failures);
  n_events = 0;
  device_status = 0;
  device_count = 1;
  null_handle = 0;
  /* Only the switches are cleared, so calls already waiting are let go; held and owner are left
     alone. */
  atomic_store(&hold, 0);
  atomic_store(&hold_load, 0);
}

int standin_owner(void) {
  return atomic_load(&owner);
}

int standin_enter(void) {
  const int self = (int)getpid();
  int first = 0;
  /* The compare-exchange stores self only while owner is still 0, and otherwise copies the current
     owner into first. For example, parent 100 calls first and becomes owner, and a forked child
     101 then sees first == 100 and is refused. */
  if (atomic_compare_exchange_strong(&owner, &first, self) || first == self) return 0;
  ++counts.foreign_calls;
  return 3; /* CUDA was not started in this process */
}

void standin_hold_device_count(int on) {
  atomic_store(&hold, on);
}
void standin_hold_load(int on) {
  atomic_store(&hold_load, on);
}
int standin_held(void) {
  return atomic_load(&held);
}

static void wait_while(atomic_int* switch_on) {
  /* With the switch off the caller returns without touching held, so held counts only callers that
     are actually parked. */
  if (!atomic_load(switch_on)) return;
  atomic_fetch_add(&held, 1);
  /* Polls once a millisecond (1000000 ns) until the switch is turned off. */
  const struct timespec pause = {0, 1000000};
  while (atomic_load(switch_on)) nanosleep(&pause, NULL);
  atomic_fetch_sub(&held, 1);
}

void standin_device_count_gate(void) {
  wait_while(&hold);
}
void standin_load_gate(void) {
  wait_while(&hold_load);
}

StandinCounts standin_counts(void) {
  return counts;
}
StandinSgemm standin_last_sgemm(void) {
  return last_sgemm;
}

void standin_fail(const char* fn, int nth, int status) {
  for (int i = 0; i < MAX_FAILURES; ++i) {
    /* Takes the first free slot; when all eight are busy the request is silently dropped. */
    if (failures[i].remaining == 0) {
      strncpy(failures[i].fn, fn, sizeof failures[i].fn - 1);
      failures[i].remaining = nth;
      failures[i].status = status;
      return;
    }
  }
}

int standin_take_failure(const char* fn) {
  int status = 0;
  for (int i = 0; i < MAX_FAILURES; ++i) {
    /* On each call every matching slot counts down, and the first one to reach zero in this call
       decides the status. For example, after standin_fail("cudaMalloc", 2, 2) the first call
       returns 0, and the second returns 2 and frees the slot. */
    if (failures[i].remaining > 0 && strcmp(failures[i].fn, fn) == 0) {
      if (--failures[i].remaining == 0 && status == 0) status = failures[i].status;
    }
  }
  return status;
}

void standin_null_handle(int on) {
  null_handle = on;
}
int standin_null_handle_on(void) {
  return null_handle;
}

void standin_set_devices(int status, int count) {
  device_status = status;
  device_count = count;
}

int standin_devices(int* count) {
  *count = device_count;
  return device_status;
}

void standin_event(const char* e) {
  if (n_events < MAX_EVENTS) {
    strncpy(events[n_events], e, sizeof events[0] - 1);
    events[n_events][sizeof events[0] - 1] = '\0';
    ++n_events;
  }
}

size_t standin_event_count(void) {
  return n_events;
}
const char* standin_event_at(size_t i) {
  return i < n_events ? events[i] : "";
}

void standin_count(const char* what, long delta_live) {
  /* An unknown tag such as "" bumps no counter but still applies delta_live, which lets cudaMalloc
     add a live buffer only after malloc succeeded. */
  if (strcmp(what, "malloc") == 0)
    ++counts.malloc_calls;
  else if (strcmp(what, "free") == 0)
    ++counts.free_calls;
  else if (strcmp(what, "h2d") == 0)
    ++counts.h2d_copies;
  else if (strcmp(what, "d2h") == 0)
    ++counts.d2h_copies;
  else if (strcmp(what, "create") == 0)
    ++counts.create_calls;
  else if (strcmp(what, "destroy") == 0)
    ++counts.destroy_calls;
  else if (strcmp(what, "sgemm") == 0)
    ++counts.sgemm_calls;
  counts.live_buffers += delta_live;
}

void standin_record_sgemm(StandinSgemm call) {
  last_sgemm = call;
}
