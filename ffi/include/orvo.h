/*
 * liborvo: on-device inference for quantized language models.
 *
 * Every function clears the calling thread's last error first (except
 * orvo_last_error itself). A failure returns -1 or NULL and leaves a message
 * that orvo_last_error returns until the thread's next call. Texts are
 * NUL-terminated UTF-8; returned texts belong to the library.
 */
#ifndef ORVO_H
#define ORVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define ORVO_API __attribute__((visibility("default")))
#else
#define ORVO_API
#endif

/* No C++ exception ever leaves the library. */
#ifdef __cplusplus
#define ORVO_NOEXCEPT noexcept
#else
#define ORVO_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An open model. Create with orvo_model_init, release with orvo_model_destroy.
 * One handle serves one call at a time; separate handles may be used on
 * separate threads at once. */
typedef struct OrvoModel OrvoModel;

/* Receives the whole answer of a completion once, before the result is
 * written; text is valid only during the call. */
typedef void (*orvo_text_callback)(const char* text, void* user_data);

/* Opens the model bundle in directory bundle_dir (config.json, weight.bin,
 * optional tokenizer.json). The model family is inferred from the directory
 * name. NULL on failure. */
ORVO_API OrvoModel* orvo_model_init(const char* bundle_dir) ORVO_NOEXCEPT;

/* Releases a handle; NULL is accepted. */
ORVO_API void orvo_model_destroy(OrvoModel* model) ORVO_NOEXCEPT;

/* Chat completion, greedy. messages_json: [{"role":"user","content":"Hi"}].
 * options_json (may be NULL): {"max_tokens":N}, default 16. tools_json (may be
 * NULL): null or an array, otherwise unused. Writes a JSON object
 *   {"cloud_handoff":false,"error":null,"function_calls":[],"response":"...",
 *    "segments":[],"success":true,"total_tokens":N}
 * and a NUL into out. 0 on success, -1 on failure (out untouched). */
ORVO_API int orvo_complete(OrvoModel* model, const char* messages_json, const char* options_json,
                           const char* tools_json, char* out, size_t out_len) ORVO_NOEXCEPT;

/* As orvo_complete; on_text (may be NULL) gets the answer once, before out is
 * written, even when out then turns out to be too small. */
ORVO_API int orvo_complete_stream(OrvoModel* model, const char* messages_json,
                                  const char* options_json, const char* tools_json, char* out,
                                  size_t out_len, orvo_text_callback on_text,
                                  void* user_data) ORVO_NOEXCEPT;

/* Mean input embedding of a text. input: plain text, a JSON string, or
 * {"input":"..."} / {"input":["...", ...]}. Writes
 *   {"data":[{"embedding":[...],"index":0,"object":"embedding"}],"object":"list"} */
ORVO_API int orvo_embed(OrvoModel* model, const char* input, char* out,
                        size_t out_len) ORVO_NOEXCEPT;

/* Transcription of 16-bit little-endian PCM (pcm_len bytes); reserved is not
 * read. Writes {"segments":[],"text":"..."}. */
ORVO_API int orvo_transcribe(OrvoModel* model, const uint8_t* pcm, size_t pcm_len,
                             uintptr_t reserved, char* out, size_t out_len) ORVO_NOEXCEPT;

/* The calling thread's last message, or NULL when the last call succeeded.
 * Valid until this thread calls any other orvo_ function. */
ORVO_API const char* orvo_last_error(void) ORVO_NOEXCEPT;

/* 1 when path holds '/' or '\' or names an existing file-system entry,
 * 0 otherwise, -1 when path is NULL or not UTF-8. */
ORVO_API int orvo_is_local_path(const char* path) ORVO_NOEXCEPT;

/* Where a model's files would be cached: $ORVO_COMPUTE_HOME/models/<id>, or
 * $HOME/.orvocompute/models/<id>. Nothing is created. Valid until this
 * thread's next orvo_model_cache_dir call; NULL on failure. */
ORVO_API const char* orvo_model_cache_dir(const char* model_id) ORVO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* ORVO_H */
