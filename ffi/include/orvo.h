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
