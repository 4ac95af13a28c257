/* Demo host: calls liborvo through its public header only. */
#include <stdio.h>

#include "orvo.h"

static void show_error(const char* what) {
  const char* e = orvo_last_error();
  printf("%s failed: %s\n", what, e ? e : "(no message)");
}

int main(int argc, char** argv) {
  const char* id = argc > 1 ? argv[1] : "qwen/qwen3-0.6b";
  const char* dir = orvo_model_cache_dir(id);
  if (dir) printf("cache dir for %s: %s\n", id, dir);
  else show_error("orvo_model_cache_dir");

  printf("orvo_is_local_path(\"models/x\") = %d\n", orvo_is_local_path("models/x"));
  printf("orvo_is_local_path(\"qwen3\") = %d\n", orvo_is_local_path("qwen3"));
  if (orvo_is_local_path(NULL) < 0) show_error("orvo_is_local_path(NULL)");
  return 0;
}
