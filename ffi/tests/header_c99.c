/* Compiled with -std=c99 -pedantic -Werror: the public header is plain C. */
#include "orvo.h"

int orvo_header_c99_check(void) {
  return orvo_last_error() == NULL;
}
