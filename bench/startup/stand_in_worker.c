/* A stand-in for the ML worker, run as `uv` from the front of PATH: it
 * answers each JSON line, "embed_text" with one fixed 384-float vector per
 * text, "warm" with warmed_ms 0, anything else with an error. With
 * BENCH_UV_MS_PER_TEXT set it first waits that many milliseconds per text,
 * as a model of that speed would; with BENCH_UV_COUNT_FILE set it appends
 * the number of texts of each embed_text request to that file. With
 * BENCH_UV_TEXT_VECTORS=1 each text gets a vector of its own instead,
 * drawn from a hash of its bytes: equal texts embed equally, and a text is
 * its own vector's nearest text, as with a model, only without meaning. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* The id and the number of strings in the "texts" array of one request. */
static unsigned long long request_id(const char* line) {
  const char* p = strstr(line, "\"id\":");
  return p ? strtoull(p + 5, NULL, 10) : 0;
}

/* The strings of the "texts" array of one request, as their bytes in the
 * line (escapes as written), into `at` and `lens` (room for `cap`); their
 * number. */
static size_t find_texts(const char* line, const char** at, size_t* lens, size_t cap) {
  const char* p = strstr(line, "\"texts\":[");
  if (!p) return 0;
  p += 9;
  size_t n = 0;
  while (*p && *p != ']') {
    if (*p == '"') {
      const char* start = ++p;
      for (; *p && *p != '"'; ++p)
        if (*p == '\\' && p[1]) ++p;
      if (n < cap) {
        at[n] = start;
        lens[n] = (size_t)(p - start);
      }
      ++n;
      if (*p) ++p;
    } else {
      ++p;
    }
  }
  return n;
}

static size_t count_texts(const char* line) { return find_texts(line, NULL, NULL, 0); }

/* A vector of its own for the text's bytes, written as JSON into `out`. */
static size_t text_vector(const char* text, size_t len, char* out, size_t room) {
  unsigned long long h = 1469598103934665603ULL;
  for (size_t i = 0; i < len; ++i) h = (h ^ (unsigned char)text[i]) * 1099511628211ULL;
  size_t n = 0;
  out[n++] = '[';
  for (int i = 0; i < 384; ++i) {
    h ^= h << 13;
    h ^= h >> 7;
    h ^= h << 17;
    const double v = (double)(h >> 11) / 9007199254740992.0 - 0.5;
    n += (size_t)snprintf(out + n, room - n, "%s%.9g", i ? "," : "", v);
  }
  out[n++] = ']';
  return n;
}

static void wait_ms(double ms) {
  if (ms <= 0) return;
  struct timespec t;
  t.tv_sec = (time_t)(ms / 1000);
  t.tv_nsec = (long)((ms - (double)t.tv_sec * 1000) * 1e6);
  while (nanosleep(&t, &t) != 0) {
  }
}

int main(void) {
  const char* per_text = getenv("BENCH_UV_MS_PER_TEXT");
  const double ms_per_text = per_text ? strtod(per_text, NULL) : 0;
  const char* count_file = getenv("BENCH_UV_COUNT_FILE");
  const char* own = getenv("BENCH_UV_TEXT_VECTORS");
  const int text_vectors = own && strcmp(own, "1") == 0;
  enum { kMaxTexts = 4096 };
  static const char* texts[kMaxTexts];
  static size_t text_lens[kMaxTexts];
  char mine[384 * 24];
  char vector[384 * 24];
  size_t len = 0;
  vector[len++] = '[';
  for (int i = 0; i < 384; ++i) {
    /* Values of the width a real model's floats print with. */
    double v = ((i * 7919) % 2000 - 1000) / 12345.678901;
    len += (size_t)snprintf(vector + len, sizeof vector - len, "%s%.17g", i ? "," : "", v);
  }
  vector[len++] = ']';

  static char out_buf[1 << 20];
  setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  char* line = NULL;
  size_t cap = 0;
  ssize_t got;
  while ((got = getline(&line, &cap, stdin)) > 0) {
    const unsigned long long id = request_id(line);
    if (strstr(line, "\"method\":\"embed_text\"")) {
      const size_t n = text_vectors ? find_texts(line, texts, text_lens, kMaxTexts) : count_texts(line);
      if (count_file) {
        FILE* f = fopen(count_file, "a");
        if (f) {
          fprintf(f, "%zu\n", n);
          fclose(f);
        }
      }
      wait_ms(ms_per_text * (double)n);
      printf("{\"id\":%llu,\"result\":{\"embeddings\":[", id);
      for (size_t i = 0; i < n; ++i) {
        if (i) fputc(',', stdout);
        if (text_vectors && i < kMaxTexts)
          fwrite(mine, 1, text_vector(texts[i], text_lens[i], mine, sizeof mine), stdout);
        else
          fwrite(vector, 1, len, stdout);
      }
      printf("],\"model\":\"stand-in\",\"dim\":384}}\n");
    } else if (strstr(line, "\"method\":\"warm\"")) {
      printf("{\"id\":%llu,\"result\":{\"warmed_ms\":0}}\n", id);
    } else {
      printf("{\"id\":%llu,\"error\":{\"message\":\"unsupported\"}}\n", id);
    }
    fflush(stdout);
  }
  free(line);
  return 0;
}
