/* Demo host: opens a model bundle through liborvo's public header only and
 * asks for a completion, an embedding and a transcription. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvo.h"

/* Counts each streamed piece through the int passed as user data and prints it as it arrives. */
static void on_text(const char* text, void* user) {
  int* calls = (int*)user;
  ++*calls;
  printf("callback answer: %s\n", text);
}

static void show_error(const char* what) {
  const char* e = orvo_last_error();
  /* A null message is printed as a placeholder instead of being handed to printf. */
  printf("%s failed: %s\n", what, e ? e : "(no message)");
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s BUNDLE_DIR\n", argv[0]);
    return 2;
  }
  const char* dir = argv[1];
  /* One 1 MiB buffer (1 << 20 bytes) is reused as the output of every call below. */
  size_t cap = 1 << 20;
  char* out = malloc(cap);
  if (!out) return 1;

  OrvoModel* model = orvo_model_init(dir);
  if (!model) {
    show_error("orvo_model_init");
    free(out);
    return 1;
  }
  printf("opened %s\n", dir);

  const char* messages =
      "[{\"role\":\"system\",\"content\":\"You are concise.\"},"
      "{\"role\":\"user\",\"content\":\"Name three colours.\"}]";
  int calls = 0;
  /* The options cap the answer at 12 tokens; the full text lands in out and the pieces reach
     on_text. */
  if (orvo_complete_stream(model, messages, "{\"max_tokens\":12}", NULL, out, cap, on_text,
                           &calls) == 0) {
    printf("completion: %s\n", out);
  } else {
    show_error("orvo_complete_stream");
  }

  if (orvo_embed(model, "hello world", out, cap) == 0) {
    /* Show the start only: the vector has hidden_size numbers. */
    printf("embedding: %.160s%s\n", out, strlen(out) > 160 ? "..." : "");
  } else {
    show_error("orvo_embed");
  }

  unsigned char pcm[64];
  /* Writes two bytes per step, 64 bytes in all, to give the transcriber some synthetic audio. */
  for (int i = 0; i < 64; i += 2) {
    pcm[i] = (unsigned char)(i * 7);
    pcm[i + 1] = (unsigned char)(i < 32 ? 0x01 : 0xFE);
  }
  if (orvo_transcribe(model, pcm, sizeof pcm, 0, out, cap) == 0) {
    printf("transcription: %s\n", out);
  } else {
    show_error("orvo_transcribe");
  }

  /* Sends an object where an array of messages is expected, only to show the error path. */
  if (orvo_complete(model, "{\"role\":\"user\"}", NULL, NULL, out, cap) != 0) {
    show_error("a bad request (messages not an array)");
  }
  printf("cache dir for qwen/qwen3-0.6b: %s\n", orvo_model_cache_dir("qwen/qwen3-0.6b"));

  orvo_model_destroy(model);
  free(out);
  return 0;
}
