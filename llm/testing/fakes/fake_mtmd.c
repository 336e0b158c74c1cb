// A scripted stand-in for libmtmd, for the vision-language recogniser's
// tests. It exports every name the binding resolves; the ones the
// recogniser calls behave like the real library on a real llama.cpp text
// model: a prompt is split at the media marker, text is tokenised with the
// model's vocabulary, an image becomes a run of byte tokens (their value is
// the image's mean pixel), and evaluation decodes the chunks into the given
// llama.cpp context. The llama.cpp functions come from the libllama that the
// binding has already loaded (looked up without loading it again).
//
// Tests steer it with `fake_mtmd_set` (see the keys below), read the calls
// it saw with `fake_mtmd_log` and the objects still alive with
// `fake_mtmd_live`. Built with FAKE_MTMD_WITHOUT_EVAL it lacks
// `mtmd_helper_eval_chunks`.

#include <dlfcn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Default visibility puts a function in the dynamic symbol table even when the rest is compiled
// hidden, so dlsym can find it. The static helpers below stay private to the library.
#define FAKE_API __attribute__((visibility("default")))

// The libllama file the runtime package loads (its soname).
#define FAKE_LLAMA_SONAME "libllama.v0.9.0.so"

typedef int32_t llama_token;
typedef int32_t llama_pos;
typedef int32_t llama_seq_id;

// Passed by value from `batch_get_one` to `decode`, both inside the loaded libllama, so the field
// order and types must match that library's layout even though no field is read here.
struct llama_batch {
  int32_t n_tokens;
  llama_token* token;
  float* embd;
  llama_pos* pos;
  int32_t* n_seq_id;
  llama_seq_id** seq_id;
  int8_t* logits;
};

// Crosses the library boundary by value in both directions, so its layout must equal the one the
// binding's caller uses. Only `use_gpu`, `print_timings`, `n_threads` and `media_marker` are read
// here; the other fields hold their place.
struct mtmd_context_params {
  bool use_gpu;
  void* device;
  bool print_timings;
  int n_threads;
  const char* image_marker;
  const char* media_marker;
  int flash_attn_type;
  bool warmup;
  int image_min_tokens;
  int image_max_tokens;
  void* cb_eval;
  void* cb_eval_user_data;
  int32_t batch_max_tokens;
  void* progress_callback;
  void* progress_callback_user_data;
};

// `text_len` marks where the last text segment ends, but the marker search uses strstr, so `text`
// must be NUL-terminated as well.
struct mtmd_input_text {
  const char* text;
  size_t text_len;
  bool add_special;
  bool parse_special;
};

// `model` is borrowed and must outlive the context, since tokenising reads its vocabulary.
// `marker` is a copy, cut to 127 characters, so the caller's string may go away after init.
typedef struct mtmd_context {
  const void* model;
  char marker[128];
} mtmd_context;

// Owns `data`, a private copy of nx * ny * 3 bytes, three per pixel.
typedef struct mtmd_bitmap {
  uint32_t nx, ny;
  unsigned char* data;
} mtmd_bitmap;

// These values reach the caller unchanged through `mtmd_input_chunk_get_type`, so they have to
// agree with the constants it compares against.
enum { CHUNK_TEXT = 0, CHUNK_IMAGE = 1 };

// `tokens` is a heap block that belongs to the chunk and is released with the list. Image chunks
// hold ordinary tokens too, which is what lets evaluation decode both kinds the same way.
typedef struct mtmd_input_chunk {
  int type;
  llama_token* tokens;
  size_t n_tokens;
} mtmd_input_chunk;

// The chunks lie by value in one growing array, so appending may move them: a pointer from
// `mtmd_input_chunks_get` holds only until the list is appended to or freed.
typedef struct mtmd_input_chunks {
  mtmd_input_chunk* items;
  size_t size;
} mtmd_input_chunks;

// ---- script, call log and live objects ----

static struct {
  int vision;           // "vision": mtmd_support_vision (default 1)
  int init_null;        // "init_null": mtmd_init_from_file returns null
  int bitmap_null;      // "bitmap_null": mtmd_bitmap_init returns null
  int tokenize_result;  // "tokenize_result": returned instead of tokenising (0: tokenise)
  int no_chunks;        // "no_chunks": tokenising yields an empty list
  int negative_pos;     // "negative_pos": mtmd_helper_get_n_pos answers -1
  int eval_result;      // "eval_result": returned instead of evaluating (0: evaluate)
  int non_causal;       // "non_causal": mtmd_decode_use_non_causal
  int image_tokens;     // "image_tokens": tokens per image (0: one per 8×8 cell, 1…64)
} script = {.vision = 1};

// Entries in call order, joined by ';' with none at the end.
static char call_log[16384];
// Counts contexts, bitmaps and chunk lists together; single chunks are not counted, as they live
// and die with their list.
static int live_objects;

static void log_call(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void log_call(const char* format, ...) {
  size_t used = strlen(call_log);
  // Room is needed for the separator and the terminating NUL. Once the buffer is that full,
  // further entries are dropped, and an entry that only partly fits is cut by vsnprintf.
  if (used + 2 >= sizeof call_log) return;
  if (used > 0) call_log[used++] = ';';
  va_list args;
  va_start(args, format);
  vsnprintf(call_log + used, sizeof call_log - used, format, args);
  va_end(args);
}

// Restores the script and empties the log, but leaves the live count alone, so objects created
// before a reset still show up as alive. `vision` must be set again after the memset because its
// default is not zero.
FAKE_API void fake_mtmd_reset(void) {
  memset(&script, 0, sizeof script);
  script.vision = 1;
  call_log[0] = '\0';
}

// The slots point into the static script, so a new value takes effect from the next library call.
// An unknown key changes nothing and returns -1.
FAKE_API int fake_mtmd_set(const char* key, int value) {
  struct {
    const char* key;
    int* slot;
  } const keys[] = {
      {"vision", &script.vision},         {"init_null", &script.init_null},
      {"bitmap_null", &script.bitmap_null}, {"tokenize_result", &script.tokenize_result},
      {"no_chunks", &script.no_chunks},   {"negative_pos", &script.negative_pos},
      {"eval_result", &script.eval_result}, {"non_causal", &script.non_causal},
      {"image_tokens", &script.image_tokens},
  };
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i)
    if (strcmp(keys[i].key, key) == 0) {
      *keys[i].slot = value;
      return 0;
    }
  return -1;
}

// Returns the live buffer, not a copy: later calls extend the text and a reset empties it.
FAKE_API const char* fake_mtmd_log(void) { return call_log; }
FAKE_API int fake_mtmd_live(void) { return live_objects; }

// ---- the llama.cpp functions the fake needs ----

static struct {
  const void* (*model_get_vocab)(const void*);
  int32_t (*vocab_n_tokens)(const void*);
  int32_t (*tokenize)(const void*, const char*, int32_t, llama_token*, int32_t, bool, bool);
  struct llama_batch (*batch_get_one)(llama_token*, int32_t);
  int32_t (*decode)(void*, struct llama_batch);
} llama;

static bool bind_llama(void) {
  // `decode` is the last pointer assigned below, so it serves as the mark that the lookup has
  // already run.
  if (llama.decode) return true;
  // RTLD_NOLOAD yields a handle only if the library is already in the process. The fake therefore
  // shares the binding's copy, to which the model and context pointers belong, and fails if there
  // is none.
  void* lib = dlopen(FAKE_LLAMA_SONAME, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return false;
  *(void**)&llama.model_get_vocab = dlsym(lib, "llama_model_get_vocab");
  *(void**)&llama.vocab_n_tokens = dlsym(lib, "llama_vocab_n_tokens");
  *(void**)&llama.tokenize = dlsym(lib, "llama_tokenize");
  *(void**)&llama.batch_get_one = dlsym(lib, "llama_batch_get_one");
  *(void**)&llama.decode = dlsym(lib, "llama_decode");
  // Gives back only the reference this dlopen took. The addresses stay valid as long as the
  // binding keeps libllama loaded.
  dlclose(lib);
  return llama.model_get_vocab && llama.vocab_n_tokens && llama.tokenize && llama.batch_get_one && llama.decode;
}

// ---- context ----

FAKE_API const char* mtmd_default_marker(void) { return "<__media__>"; }

FAKE_API struct mtmd_context_params mtmd_context_params_default(void) {
  log_call("context_params_default");
  struct mtmd_context_params params;
  // Every field not set below stays zero or null, including the callbacks and the device.
  memset(&params, 0, sizeof params);
  params.use_gpu = true;
  params.print_timings = true;
  params.n_threads = 4;
  params.media_marker = mtmd_default_marker();
  params.warmup = true;
  params.image_min_tokens = -1;
  params.image_max_tokens = -1;
  return params;
}

FAKE_API mtmd_context* mtmd_init_from_file(const char* path, const void* model, struct mtmd_context_params params) {
  // Logged before any check, so refused attempts appear in the log too.
  log_call("init_from_file(%s,gpu=%d,timings=%d,threads=%d,marker=%s)", path, params.use_gpu, params.print_timings,
           params.n_threads, params.media_marker ? params.media_marker : "(null)");
  FILE* file = fopen(path, "rb");
  // The file only has to open for reading; its contents are never looked at. `bind_llama` comes
  // last, so libllama is looked up only when the other conditions hold.
  if (!file || script.init_null || !model || !bind_llama()) {
    if (file) fclose(file);
    return NULL;
  }
  fclose(file);
  mtmd_context* ctx = calloc(1, sizeof *ctx);
  ctx->model = model;
  snprintf(ctx->marker, sizeof ctx->marker, "%s", params.media_marker ? params.media_marker : mtmd_default_marker());
  ++live_objects;
  return ctx;
}

FAKE_API void mtmd_free(mtmd_context* ctx) {
  // Recorded even for null, which frees nothing and leaves the live count unchanged.
  log_call("free");
  if (!ctx) return;
  free(ctx);
  --live_objects;
}

FAKE_API bool mtmd_decode_use_non_causal(const mtmd_context* ctx, const mtmd_input_chunk* chunk) {
  (void)ctx;
  (void)chunk;
  log_call("decode_use_non_causal");
  return script.non_causal != 0;
}

FAKE_API bool mtmd_support_vision(const mtmd_context* ctx) {
  (void)ctx;
  log_call("support_vision");
  return script.vision != 0;
}

// ---- bitmaps ----

FAKE_API mtmd_bitmap* mtmd_bitmap_init(uint32_t nx, uint32_t ny, const unsigned char* data) {
  // Widening `nx` first makes the whole product size_t arithmetic instead of 32-bit.
  const size_t bytes = (size_t)nx * ny * 3;
  uint64_t sum = 0;
  // The mean runs over all bytes, channels mixed: a single pixel 10, 20, 30 gives 60 / 3 = 20. An
  // empty image logs 0.
  for (size_t i = 0; i < bytes; ++i) sum += data[i];
  log_call("bitmap_init(%ux%u,mean=%u)", nx, ny, (unsigned)(bytes ? sum / bytes : 0));
  if (script.bitmap_null) return NULL;
  mtmd_bitmap* bitmap = calloc(1, sizeof *bitmap);
  bitmap->nx = nx;
  bitmap->ny = ny;
  // Asks for at least one byte because malloc(0) may return null.
  bitmap->data = malloc(bytes ? bytes : 1);
  if (bytes) memcpy(bitmap->data, data, bytes);
  ++live_objects;
  return bitmap;
}

FAKE_API void mtmd_bitmap_free(mtmd_bitmap* bitmap) {
  log_call("bitmap_free");
  if (!bitmap) return;
  free(bitmap->data);
  free(bitmap);
  --live_objects;
}

FAKE_API uint32_t mtmd_bitmap_get_nx(const mtmd_bitmap* bitmap) { return bitmap->nx; }
FAKE_API uint32_t mtmd_bitmap_get_ny(const mtmd_bitmap* bitmap) { return bitmap->ny; }
FAKE_API const unsigned char* mtmd_bitmap_get_data(const mtmd_bitmap* bitmap) { return bitmap->data; }
FAKE_API size_t mtmd_bitmap_get_n_bytes(const mtmd_bitmap* bitmap) { return (size_t)bitmap->nx * bitmap->ny * 3; }

// ---- chunks ----

FAKE_API mtmd_input_chunks* mtmd_input_chunks_init(void) {
  log_call("chunks_init");
  ++live_objects;
  return calloc(1, sizeof(mtmd_input_chunks));
}

// Frees each chunk's tokens before the array that holds the pointers to them, then the list
// itself. Chunks handed out by `mtmd_input_chunks_get` become invalid here.
FAKE_API void mtmd_input_chunks_free(mtmd_input_chunks* chunks) {
  log_call("chunks_free");
  if (!chunks) return;
  for (size_t i = 0; i < chunks->size; ++i) free(chunks->items[i].tokens);
  free(chunks->items);
  free(chunks);
  --live_objects;
}

FAKE_API size_t mtmd_input_chunks_size(const mtmd_input_chunks* chunks) { return chunks->size; }

// The result points into the list and must not be freed by the caller; an index past the end gives
// null.
FAKE_API const mtmd_input_chunk* mtmd_input_chunks_get(const mtmd_input_chunks* chunks, size_t i) {
  return i < chunks->size ? &chunks->items[i] : NULL;
}

FAKE_API int mtmd_input_chunk_get_type(const mtmd_input_chunk* chunk) { return chunk->type; }
FAKE_API size_t mtmd_input_chunk_get_n_tokens(const mtmd_input_chunk* chunk) { return chunk->n_tokens; }
// One position per token, for images as well, matching how `mtmd_helper_eval_chunks` advances its
// count.
FAKE_API llama_pos mtmd_input_chunk_get_n_pos(const mtmd_input_chunk* chunk) { return (llama_pos)chunk->n_tokens; }

FAKE_API const llama_token* mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk* chunk, size_t* n) {
  if (chunk->type != CHUNK_TEXT) {
    *n = 0;
    return NULL;
  }
  *n = chunk->n_tokens;
  return chunk->tokens;
}

// Takes ownership of `tokens`, which must come from malloc because the list frees it.
static void push_chunk(mtmd_input_chunks* chunks, int type, llama_token* tokens, size_t n) {
  chunks->items = realloc(chunks->items, (chunks->size + 1) * sizeof *chunks->items);
  chunks->items[chunks->size++] = (mtmd_input_chunk){.type = type, .tokens = tokens, .n_tokens = n};
}

static bool push_text(const mtmd_context* ctx, mtmd_input_chunks* chunks, const char* text, size_t len,
                      bool add_special, bool parse_special) {
  const void* vocab = llama.model_get_vocab(ctx->model);
  // Sized from the byte length, with 8 spare places for special tokens: 3 bytes of text give room
  // for 11 tokens.
  int32_t room = (int32_t)len + 8;
  llama_token* tokens = malloc(sizeof(llama_token) * (size_t)room);
  const int32_t n = llama.tokenize(vocab, text, (int32_t)len, tokens, room, add_special, parse_special);
  // llama_tokenize answers with a negative number on failure, for instance when the buffer is too
  // small.
  if (n < 0) {
    free(tokens);
    return false;
  }
  // Text that yields no tokens, such as the gap between two adjacent markers, adds no chunk and
  // still counts as success.
  if (n == 0) {
    free(tokens);
    return true;
  }
  push_chunk(chunks, CHUNK_TEXT, tokens, (size_t)n);
  return true;
}

static void push_image(const mtmd_context* ctx, mtmd_input_chunks* chunks, const mtmd_bitmap* bitmap) {
  // A scripted count is used as it stands; the 1 to 64 limits apply only to the count derived from
  // the image size.
  size_t n = (size_t)script.image_tokens;
  if (n == 0) {
    // Rounds up to whole cells: 20×9 gives 3 * 2 = 6 tokens, while 1000×1000 gives 125 * 125 =
    // 15625, which is capped at 64.
    n = (size_t)((bitmap->nx + 7) / 8) * ((bitmap->ny + 7) / 8);
    if (n < 1) n = 1;
    if (n > 64) n = 64;
  }
  const size_t bytes = (size_t)bitmap->nx * bitmap->ny * 3;
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum += bitmap->data[i];
  const int32_t n_vocab = llama.vocab_n_tokens(llama.model_get_vocab(ctx->model));
  // A mean of 20 becomes token 23, so a test can tell from the tokens which image was evaluated.
  const llama_token byte_token = (llama_token)(3 + (bytes ? sum / bytes : 0));  // <0x..> after <unk> <s> </s>
  llama_token* tokens = malloc(sizeof(llama_token) * n);
  // An id beyond the model's vocabulary is replaced by 0, so decoding is never given a token the
  // model lacks.
  for (size_t i = 0; i < n; ++i) tokens[i] = byte_token < n_vocab ? byte_token : 0;
  push_chunk(chunks, CHUNK_IMAGE, tokens, n);
}

FAKE_API int32_t mtmd_tokenize(const mtmd_context* ctx, mtmd_input_chunks* output, const struct mtmd_input_text* text,
                               const mtmd_bitmap* const* bitmaps, size_t n_bitmaps) {
  log_call("tokenize(add_special=%d,parse_special=%d,bitmaps=%zu)", text->add_special, text->parse_special,
           n_bitmaps);
  // A scripted result returns after the call is logged but before `output` is touched.
  if (script.tokenize_result != 0) return script.tokenize_result;
  if (script.no_chunks) return 0;
  const char* rest = text->text;
  const char* end = text->text + text->text_len;
  const size_t marker_len = strlen(ctx->marker);
  size_t markers = 0;
  // Counts markers without overlap, resuming after each whole match.
  for (const char* p = strstr(rest, ctx->marker); p && p < end; p = strstr(p + marker_len, ctx->marker)) ++markers;
  // Checked before anything is appended, so a mismatch returns 1 with `output` unchanged.
  if (markers != n_bitmaps) return 1;
  bool first = true;
  // n bitmaps separate n + 1 stretches of text, hence `<=`. For "A", marker, "B" with one bitmap,
  // the first pass appends A and the image, and the second appends B up to `end`.
  for (size_t i = 0; i <= n_bitmaps; ++i) {
    const char* marker = i < n_bitmaps ? strstr(rest, ctx->marker) : end;
    // Only the first stretch may receive special tokens; otherwise a beginning-of-sequence token
    // could reappear after every image. On failure, chunks already appended stay in `output`, for
    // the caller to free with the list.
    if (!push_text(ctx, output, rest, (size_t)(marker - rest), first && text->add_special, text->parse_special))
      return 2;
    first = false;
    if (i < n_bitmaps) {
      push_image(ctx, output, bitmaps[i]);
      rest = marker + marker_len;
    }
  }
  return 0;
}

// ---- helpers ----

FAKE_API size_t mtmd_helper_get_n_tokens(const mtmd_input_chunks* chunks) {
  size_t n = 0;
  for (size_t i = 0; i < chunks->size; ++i) n += chunks->items[i].n_tokens;
  return n;
}

FAKE_API llama_pos mtmd_helper_get_n_pos(const mtmd_input_chunks* chunks) {
  // Affects only this query; evaluation does its own counting.
  if (script.negative_pos) return -1;
  return (llama_pos)mtmd_helper_get_n_tokens(chunks);
}

#ifndef FAKE_MTMD_WITHOUT_EVAL
FAKE_API int32_t mtmd_helper_eval_chunks(mtmd_context* ctx, void* lctx, const mtmd_input_chunks* chunks,
                                         llama_pos n_past, llama_seq_id seq_id, int32_t n_batch, bool logits_last,
                                         llama_pos* new_n_past) {
  (void)ctx;
  log_call("eval_chunks(n_past=%d,seq=%d,n_batch=%d,logits_last=%d)", n_past, seq_id, n_batch, logits_last);
  // On this and every other non-zero return, `new_n_past` is left unwritten.
  if (script.eval_result != 0) return script.eval_result;
  llama_pos pos = n_past;
  for (size_t i = 0; i < chunks->size; ++i) {
    const mtmd_input_chunk* chunk = &chunks->items[i];
    if (chunk->type == CHUNK_IMAGE && chunk->n_tokens > (size_t)n_batch) return -3;  // an image is never split
    // Cuts long text into batches: 10 tokens with `n_batch` 4 are decoded as 4, 4 and 2. Image
    // chunks have passed the check above and go in a single batch.
    for (size_t start = 0; start < chunk->n_tokens; start += (size_t)n_batch) {
      size_t n = chunk->n_tokens - start;
      if (n > (size_t)n_batch) n = (size_t)n_batch;
      // llama_batch_get_one places the tokens after the sequence's last
      // position and asks for the last token's logits.
      const int32_t status = llama.decode(lctx, llama.batch_get_one(chunk->tokens + start, (int32_t)n));
      // Stops at the first failing batch and hands on its status; batches decoded before it are
      // not undone.
      if (status != 0) return status;
    }
    // Kept only for the caller's result: `n_past` 5 with chunks of 3 and 4 tokens reports 12.
    pos += (llama_pos)chunk->n_tokens;
  }
  *new_n_past = pos;
  return 0;
}
#endif

// ---- the rest of the library's names: present for the binding, never called by the recogniser ----

#define FAKE_UNUSED(name)             \
  FAKE_API void* name(void) {         \
    log_call("unexpected " #name);    \
    return NULL;                      \
  }

// The binding refuses a library that lacks a listed name, so each of these must exist. A call
// returns null and leaves "unexpected" with the name in the log, where a test can spot it.
FAKE_UNUSED(mtmd_decode_use_mrope)
FAKE_UNUSED(mtmd_support_audio)
FAKE_UNUSED(mtmd_get_audio_sample_rate)
FAKE_UNUSED(mtmd_bitmap_init_from_audio)
FAKE_UNUSED(mtmd_bitmap_is_audio)
FAKE_UNUSED(mtmd_bitmap_get_id)
FAKE_UNUSED(mtmd_bitmap_set_id)
FAKE_UNUSED(mtmd_input_chunk_get_tokens_image)
FAKE_UNUSED(mtmd_input_chunk_get_id)
FAKE_UNUSED(mtmd_input_chunk_copy)
FAKE_UNUSED(mtmd_input_chunk_free)
FAKE_UNUSED(mtmd_image_tokens_get_n_tokens)
FAKE_UNUSED(mtmd_image_tokens_get_id)
FAKE_UNUSED(mtmd_image_tokens_get_n_pos)
FAKE_UNUSED(mtmd_image_tokens_get_nx)
FAKE_UNUSED(mtmd_image_tokens_get_ny)
FAKE_UNUSED(mtmd_image_tokens_get_decoder_pos)
FAKE_UNUSED(mtmd_encode)
FAKE_UNUSED(mtmd_encode_chunk)
FAKE_UNUSED(mtmd_get_output_embd)
FAKE_UNUSED(mtmd_test_create_input_chunks)
FAKE_UNUSED(mtmd_helper_bitmap_init_from_file)
FAKE_UNUSED(mtmd_helper_bitmap_init_from_buf)
FAKE_UNUSED(mtmd_helper_image_get_decoder_pos)
FAKE_UNUSED(mtmd_helper_eval_chunk_single)
FAKE_UNUSED(mtmd_helper_decode_image_chunk)

// Logging setters: silence is what the binding asks for, nothing to record.
FAKE_API void mtmd_log_set(void* callback, void* user_data) {
  (void)callback;
  (void)user_data;
}
// Separate from `mtmd_log_set` because the binding lists and resolves both names.
FAKE_API void mtmd_helper_log_set(void* callback, void* user_data) {
  (void)callback;
  (void)user_data;
}
