/* The effects module compiled natively (-O2) as the peer of its WebAssembly build: every kind at
 * the backdrop's grid for a 1280 x 800 layer, step + render + copying the frame out (the
 * native counterpart of painting it), milliseconds per frame. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

void *fx_create(int kind, int width, int height, uint32_t seed);
int fx_width(void *f);
int fx_height(void *f);
void fx_step(void *f, float ms);
void fx_render(void *f);
uint8_t *fx_pixels(void *f);
int fx_pixels_len(void *f);
void fx_destroy(void *f);

static const int CELL[17] = {5, 4, 3, 5, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv) {
  int frames = argc > 1 ? atoi(argv[1]) : 300;
  for (int kind = 0; kind < 17; kind++) {
    int w = (1280 + CELL[kind] / 2) / CELL[kind], h = (800 + CELL[kind] / 2) / CELL[kind];
    void *f = fx_create(kind, w < 32 ? 32 : w, h < 24 ? 24 : h, 1234);
    uint8_t *out = malloc((size_t)fx_pixels_len(f));
    for (int i = 0; i < 30; i++) fx_step(f, 33.3f), fx_render(f);
    double t0 = now_ms();
    for (int i = 0; i < frames; i++) {
      fx_step(f, 33.3f);
      fx_render(f);
      memcpy(out, fx_pixels(f), (size_t)fx_pixels_len(f));
    }
    printf("%d %d %d %.4f\n", kind, fx_width(f), fx_height(f), (now_ms() - t0) / frames);
    free(out);
    fx_destroy(f);
  }
  return 0;
}
