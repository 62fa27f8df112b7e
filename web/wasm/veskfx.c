/* veskfx: the backdrop simulations, compiled to a WebAssembly module with no imports.
 *
 * Every effect keeps a value field of width x height floats in [0, 1] (plus whatever particles
 * it moves) and renders it through a four-colour gradient into an RGBA frame. The only
 * randomness is the effect's own seeded generator, so one seed and one series of steps give
 * the same frames. Built with clang --target=wasm32 -nostdlib; compiled natively (with
 * VESKFX_NATIVE) for the benchmark's peer.
 */

#include <stddef.h>
#include <stdint.h>
#ifdef __wasm_simd128__
#include <wasm_simd128.h>
#endif

#ifdef VESKFX_NATIVE
#include <stdlib.h>
/* In a native build the macro expands to nothing, so the fx_ functions are ordinary external
   functions for a C caller. */
#define EXPORT(name)
#else
#define EXPORT(name) __attribute__((export_name(#name)))
#endif

/* ---- memory: first-fit free list over the module's heap ---- */

#ifdef VESKFX_NATIVE
static void *fx_alloc(size_t n) { return calloc(1, n); }
/* Pairs with calloc above, so both builds hand out zero-filled memory. fx_create depends on that. */
static void fx_free(void *p) { free(p); }
#else
/* Supplied by the linker. Its address marks where free memory begins; the byte stored there is not
   used. */
extern unsigned char __heap_base;
/* Header placed directly before each allocation. On wasm32 it takes 8 bytes, so payloads are
   aligned to 8, which is enough for floats and pointers; wasm vector loads accept any alignment. */
typedef struct Block {
  size_t size; /* bytes after the header */
  struct Block *next;
} Block;
/* Stays null until the first fx_alloc, and afterwards marks the first byte never handed out. */
static unsigned char *heap_top = 0;
static Block *free_list = 0;

/* With -nostdlib there is no C library to supply memset and memcpy, and clang may emit calls to
   them for plain code such as struct copies, so both need standard names and signatures. */
void *memset(void *d, int c, size_t n) {
  unsigned char *p = d;
  while (n--) *p++ = (unsigned char)c;
  return d;
}
void *memcpy(void *d, const void *s, size_t n) {
  unsigned char *p = d;
  const unsigned char *q = s;
  while (n--) *p++ = *q++;
  return d;
}

/* Returns zeroed memory, or 0 if the module cannot grow. A released block is reused whole, without
   splitting, so it keeps its full size for later requests. */
static void *fx_alloc(size_t n) {
  /* Sizes round up to a multiple of 16: a request for 20 bytes becomes 32. */
  n = (n + 15) & ~(size_t)15;
  Block **link = &free_list;
  for (Block *b = free_list; b; link = &b->next, b = b->next) {
    if (b->size >= n) {
      *link = b->next;
      /* Clears the block's whole size, not just n, because it still holds data from its previous
         owner. */
      memset(b + 1, 0, b->size);
      return b + 1;
    }
  }
  if (!heap_top) heap_top = (unsigned char *)(((uintptr_t)&__heap_base + 15) & ~(uintptr_t)15);
  size_t need = (size_t)(uintptr_t)heap_top + sizeof(Block) + n;
  size_t have = __builtin_wasm_memory_size(0) * 65536u;
  if (need > have) {
    /* Rounds the shortfall up to whole 64 KiB pages: with need 70000 and have 65536, 4464 bytes
       are short and one page is added. */
    size_t pages = (need - have + 65535u) / 65536u;
    /* On failure heap_top has not moved yet, so the allocator's state is unchanged. On success, a
       JavaScript host must recreate its views of the memory, since growing detaches the old
       buffer. */
    if (__builtin_wasm_memory_grow(0, pages) == (size_t)-1) return 0;
  }
  Block *b = (Block *)heap_top;
  b->size = n;
  b->next = 0;
  heap_top += sizeof(Block) + n;
  memset(b + 1, 0, n);
  return b + 1;
}

/* Pushes the block on the front of the list. Neighbouring blocks are not merged and pages are not
   given back. Null is accepted, which the cleanup in fx_create relies on. */
static void fx_free(void *p) {
  if (!p) return;
  Block *b = (Block *)p - 1;
  b->next = free_list;
  free_list = b;
}
#endif

/* ---- numbers ---- */

#define PI 3.14159265f
#define TAU 6.28318531f

static float fabsf_(float x) { return __builtin_fabsf(x); }
static float floorf_(float x) { return __builtin_floorf(x); }
static float sqrtf_(float x) { return __builtin_sqrtf(x < 0 ? 0 : x); }
/* NaN fails both comparisons and comes back as NaN. */
static float clamp01(float x) { return x < 0 ? 0 : x > 1 ? 1 : x; }
/* Rounds down, so negative input also lands in the 0 to 1 range: -0.25 gives 0.75. */
static float fractf(float x) { return x - floorf_(x); }

/* sin on any argument: reduced to [-pi, pi], then an odd polynomial good to about 1e-4. */
static float sinf_(float x) {
  /* Subtracts the nearest whole number of turns: for 7, floor(7 / TAU + 0.5) is 1, leaving about
     0.717. */
  x = x - TAU * floorf_(x / TAU + 0.5f);
  /* Folds the outer quarters back towards zero using sin(PI - x) = sin(x), so 2 becomes about
     1.14. The polynomial is accurate only on this shorter range. */
  if (x > PI / 2) x = PI - x;
  else if (x < -PI / 2) x = -PI - x;
  float x2 = x * x;
  return x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42 * (1 - x2 / 72))));
}
static float cosf_(float x) { return sinf_(x + PI / 2); }

/* Approximates the angle from the smaller side over the larger, which keeps the ratio in 0 to 1,
   then unfolds the result by octant and sign. For y = 1, x = -1 the polynomial gives about 0.785,
   and PI minus that is 2.356. */
static float atan2f_(float y, float x) {
  float ax = fabsf_(x), ay = fabsf_(y);
  float mx = ax > ay ? ax : ay, mn = ax > ay ? ay : ax;
  /* At the origin the ratio would be 0 / 0, so the angle is defined as 0. */
  if (mx == 0) return 0;
  float a = mn / mx, s = a * a;
  float r = ((-0.0464964749f * s + 0.15931422f) * s - 0.327622764f) * s * a + a;
  if (ay > ax) r = PI / 2 - r;
  if (x < 0) r = PI - r;
  return y < 0 ? -r : r;
}

/* ---- the effect ---- */

typedef struct {
  /* Position is in cells, velocity in cells per second and life in seconds. k is a random number
     drawn at spawn; the crabs use it to keep their claws out of phase. */
  float x, y, vx, vy, life, k;
} Part;

/* Hard limit on live particles. The array is allocated once at this size and never grows. */
enum { MAX_PARTS = 1024 };

typedef struct Fx {
  int kind, w, h;
  /* Each draw advances this state, so adding, removing or reordering calls to rnd changes every
     later frame for a given seed. */
  uint32_t rng;
  /* Simulated seconds: the sum of the capped steps, not wall-clock time. */
  float t;
  float acc; /* a timer of the effect's own (strikes, reseeds) */
  /* Gradient stops as 0xRRGGBB, from the darkest value to the brightest. */
  uint32_t col[4];
  uint32_t lut[256]; /* the gradient, as RGBA words, rebuilt when the colours change */
  int lut_stale;
  uint8_t *px;
  /* a is the field shown by every kind except 7. Growth keeps its state in b and derives a from
     it, while the wave keeps its two latest fields here and swaps the pointers on each step, so do
     not hold on to either pointer across a step. */
  float *a, *b;
  Part *parts;
  int nparts;
  float bands[16];
  float level, beat, bpm, note;
  /* Per-kind storage: kind 8 keeps its eight chain anchors here, and kind 16 keeps a smoothed
     volume in the first slot. */
  float param[8];
} Fx;

/* Adds a constant to a counter and hashes the result, so any seed works, zero included. The top 24
   bits are divided by 2^24, giving values from 0 up to but not including 1; (int)(rnd(f) * w)
   therefore stays within 0 to w - 1 for the sizes fx_create accepts. */
static float rnd(Fx *f) {
  uint32_t a = (f->rng += 0x6d2b79f5u);
  a = (a ^ (a >> 15)) * (a | 1u);
  a ^= a + (a ^ (a >> 7)) * (a | 61u);
  return (float)((a ^ (a >> 14)) >> 8) / 16777216.0f;
}

static int audio_kind(int kind) { return kind >= 11 && kind <= 16; }

/* The audio values as the effect uses them: the engine's when given, else a gentle idle. */
static float level_of(Fx *f) { return f->level > 0.01f ? f->level : 0.25f + 0.1f * sinf_(f->t * 0.7f); }
/* Bands start at zero, so until the host writes them each one idles between 0.05 and 0.35, with
   its own speed and phase. The mask keeps the index inside the array. */
static float band_of(Fx *f, int i) {
  float v = f->bands[i & 15];
  return v > 0.005f ? v : 0.2f + 0.15f * sinf_(f->t * (0.5f + 0.13f * (float)i) + (float)i);
}

/* Leaves fading trails behind moving points. The factor applies once per call, independent of dt. */
static void fade(Fx *f, float k) {
  int n = f->w * f->h;
  for (int i = 0; i < n; i++) f->a[i] *= k;
}

/* Keeps the brighter of the old and new value, so overlapping points do not add up beyond 1.
   Points outside the frame are ignored. */
static void plot(Fx *f, float x, float y, float v) {
  int ix = (int)x, iy = (int)y;
  /* The sign is tested on the floats because (int) truncates towards zero: -0.5 would otherwise
     pass as column 0. */
  if (x < 0 || y < 0 || ix >= f->w || iy >= f->h) return;
  float *c = &f->a[iy * f->w + ix];
  if (*c < v) *c = v;
}

static void spawn(Fx *f, float x, float y, float vx, float vy, float life) {
  /* When the array is full the particle is silently dropped, and no random number is drawn for it. */
  if (f->nparts >= MAX_PARTS) return;
  Part *p = &f->parts[f->nparts++];
  p->x = x;
  p->y = y;
  p->vx = vx;
  p->vy = vy;
  p->life = life;
  p->k = rnd(f);
}

/* Moves particles under gravity g (cells per second squared); the dead are dropped. */
static void move_parts(Fx *f, float dt, float g, float drag) {
  /* Survivors are copied down to index j, which never passes i, so the array is compacted in place
     and keeps its order. */
  int j = 0;
  for (int i = 0; i < f->nparts; i++) {
    Part p = f->parts[i];
    p.vy += g * dt;
    p.vx *= drag;
    p.vy *= drag;
    p.x += p.vx * dt;
    p.y += p.vy * dt;
    p.life -= dt;
    /* There is no test against the top edge: a spark thrown above the frame lives on and can fall
       back into view, and plot skips it meanwhile. */
    if (p.life > 0 && p.x > -2 && p.x < f->w + 2 && p.y < f->h + 2) f->parts[j++] = p;
  }
  f->nparts = j;
}

/* Needs w, h, rng and the buffers in place, so fx_create calls it last. */
static void init_fx(Fx *f) {
  int w = f->w, h = f->h;
  switch (f->kind) {
  case 0: case 9: /* rust and verdigris grow from a few seeds */
    for (int i = 0; i < 6; i++) f->b[(int)(rnd(f) * h) * w + (int)(rnd(f) * w)] = 1;
    break;
  case 1: case 15: /* a swarm */
    /* The huge lifetime makes swarm members permanent; step_swarm never reduces it or removes any. */
    for (int i = 0; i < (f->kind == 1 ? 48 : 260); i++)
      spawn(f, rnd(f) * w, rnd(f) * h, (rnd(f) - 0.5f) * 20, (rnd(f) - 0.5f) * 20, 1e9f);
    break;
  case 2: case 7: case 13: /* the first blow lands at once */
    /* 2 exceeds every strike threshold in step_fx: at most 1.9 for kind 2, 0.8 for kind 7 and 1.2
       for kind 13. */
    f->acc = 2;
    break;
  case 8: /* chains: anchor x and phase */
    for (int i = 0; i < 8; i++) {
      /* Spaces the anchors evenly with up to 2 cells of jitter: at width 90 they sit near 10, 20
         and so on to 80. */
      f->param[i] = (float)(i + 1) * w / 9.0f + (rnd(f) - 0.5f) * 4;
    }
    break;
  default:
    break;
  }
}

/* Picks random cells and fills an empty one when a neighbour is already filled, so patches spread
   from their edges. State lives in b, where 0 means bare; a receives the shaded picture. */
static void step_growth(Fx *f, float dt, float rate, int diagonal) {
  int w = f->w, h = f->h;
  float *g = f->b;
  /* The number of tries scales with area and time: 160 x 90 cells at rate 1 and dt 1/30 give 289.
     The added 1 keeps growth going on tiny frames or steps. */
  int tries = (int)(w * h * 0.02f * rate * dt * 30) + 1;
  for (int n = 0; n < tries; n++) {
    int x = (int)(rnd(f) * w), y = (int)(rnd(f) * h), i = y * w + x;
    if (g[i] > 0) continue;
    float near = 0;
    if (x > 0) near += g[i - 1];
    if (x < w - 1) near += g[i + 1];
    if (y > 0) near += g[i - w];
    if (y < h - 1) near += g[i + w];
    /* Counting the upper-left neighbour lets growth also creep diagonally down and to the right. */
    if (diagonal && x > 0 && y > 0) near += g[i - w - 1] * 0.7f;
    if (near > 0 && rnd(f) < 0.85f) g[i] = 0.35f + 0.65f * rnd(f);
  }
  float filled = 0;
  for (int i = 0; i < w * h; i++) {
    /* Filled cells age by 0.05 per second and stop at 1, so one starting at 0.35 takes 13 seconds. */
    if (g[i] > 0 && g[i] < 1) g[i] = g[i] + dt * 0.05f > 1 ? 1 : g[i] + dt * 0.05f;
    filled += g[i] > 0;
    /* Filled cells shimmer, each with its own phase. Bare cells get a faint grain computed from
       their index, so it stays still between frames and uses no random draws. */
    f->a[i] = g[i] > 0 ? 0.25f + 0.75f * g[i] * (0.8f + 0.2f * sinf_(f->t + (float)i * 0.37f)) : 0.02f + 0.1f * fractf((float)((i * 2654435761u) >> 16) / 65536.0f * 7.0f);
  }
  /* At 92 percent cover the field is cleared and reseeded. The picture in a still shows the old
     growth until the next step. */
  if (filled > w * h * 0.92f) {
    for (int i = 0; i < w * h; i++) g[i] = 0;
    for (int i = 0; i < 6; i++) g[(int)(rnd(f) * h) * w + (int)(rnd(f) * w)] = 1;
  }
}

/* Each member is pulled towards a wandering target and the swarm's centre, plus random jitter.
   scatter strengthens the jitter and raises the speed limit; size only chooses between a crab and
   a single dot. */
static void step_swarm(Fx *f, float dt, float cohesion, float scatter, float size) {
  float cx = 0, cy = 0;
  int n = f->nparts;
  for (int i = 0; i < n; i++) cx += f->parts[i].x, cy += f->parts[i].y;
  if (n) cx /= n, cy /= n;
  /* The target drifts between 20 and 80 percent of each dimension; the differing rates keep the
     path from being a simple loop. */
  float tx = f->w * (0.5f + 0.3f * sinf_(f->t * 0.31f)), ty = f->h * (0.5f + 0.3f * cosf_(f->t * 0.23f));
  for (int i = 0; i < n; i++) {
    Part *p = &f->parts[i];
    float ax = (tx - p->x) * 0.3f + (cx - p->x) * cohesion + (rnd(f) - 0.5f) * 60 * (1 + scatter * 6);
    float ay = (ty - p->y) * 0.3f + (cy - p->y) * cohesion + (rnd(f) - 0.5f) * 60 * (1 + scatter * 6);
    p->vx = (p->vx + ax * dt) * 0.985f;
    p->vy = (p->vy + ay * dt) * 0.985f;
    /* The limit is 30 cells per second at rest and 70 at scatter 1. Scaling both components keeps
       the direction. */
    float sp = sqrtf_(p->vx * p->vx + p->vy * p->vy), top = 30 + 40 * scatter;
    if (sp > top) p->vx *= top / sp, p->vy *= top / sp;
    p->x += p->vx * dt;
    p->y += p->vy * dt;
    /* Members leaving one edge re-enter at the opposite one. */
    if (p->x < 0) p->x += f->w;
    if (p->x >= f->w) p->x -= f->w;
    if (p->y < 0) p->y += f->h;
    if (p->y >= f->h) p->y -= f->h;
  }
  fade(f, 0.8f);
  for (int i = 0; i < n; i++) {
    Part *p = &f->parts[i];
    if (size > 1) {
      /* a crab: body, two claws that open and close */
      float claw = sinf_(f->t * 6 + p->k * TAU) > 0 ? 1 : 0;
      plot(f, p->x, p->y, 0.9f);
      plot(f, p->x + 1, p->y, 0.9f);
      plot(f, p->x - 1, p->y - claw, 0.7f);
      plot(f, p->x + 2, p->y - claw, 0.7f);
      plot(f, p->x, p->y + 1, 0.5f);
      plot(f, p->x + 1, p->y + 1, 0.5f);
    } else {
      plot(f, p->x, p->y, 1);
    }
  }
}

/* Field lines around moving poles: stripes across the sum of the poles' angles. */
static void step_filings(Fx *f, int audio) {
  int w = f->w, h = f->h;
  float px[4], py[4], q[4];
  for (int k = 0; k < 4; k++) {
    px[k] = w * (0.5f + 0.35f * sinf_(f->t * (0.21f + 0.07f * k) + k * 1.7f));
    py[k] = h * (0.5f + 0.35f * cosf_(f->t * (0.17f + 0.05f * k) + k * 2.3f));
    /* Neighbouring poles have opposite signs, so lines run from one to the next. With audio, bands
       0, 4, 8 and 12 set the strengths. */
    q[k] = (k & 1 ? -1.0f : 1.0f) * (audio ? 0.4f + 1.6f * band_of(f, k * 4) : 1.0f);
  }
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      float s = 0, near = 1e9f;
      for (int k = 0; k < 4; k++) {
        float dx = x - px[k], dy = y - py[k];
        /* atan2f_ jumps by a full turn along the negative x axis. With a strength of 1 or -1, the
           factor 3 below makes that three whole turns inside the sine, so no seam appears. */
        s += q[k] * atan2f_(dy, dx);
        float d = dx * dx + dy * dy;
        if (d < near) near = d;
      }
      float stripe = fabsf_(sinf_(s * 3));
      /* Only the top tenth of the wave becomes a line, stretched to 0 to 1: 0.95 gives 0.5. */
      float v = stripe > 0.9f ? (stripe - 0.9f) * 10 : 0;
      /* near is a squared distance, so cells less than 3 from a pole are fully lit. */
      f->a[y * w + x] = clamp01(0.08f + 0.8f * v + (near < 9 ? 1 : 0));
    }
}

static void step_sparks(Fx *f, float dt, float strike) {
  if (strike > 0) {
    float x = f->w * (0.2f + 0.6f * rnd(f)), y = f->h * (0.55f + 0.3f * rnd(f));
    /* A strike of 1 throws 120 sparks and one of 0.6 throws 88, as far as the particle limit
       allows. */
    int n = (int)(40 + 80 * strike);
    for (int i = 0; i < n; i++) {
      /* y grows downwards, so angles between -PI and 0 send the sparks upwards. */
      float ang = -PI * rnd(f), sp = 20 + 70 * rnd(f) * strike;
      spawn(f, x, y, cosf_(ang) * sp, sinf_(ang) * sp, 0.6f + 1.4f * rnd(f));
    }
  }
  /* embers drift up everywhere */
  if (rnd(f) < 0.6f) spawn(f, rnd(f) * f->w, (float)f->h, (rnd(f) - 0.5f) * 6, -8 - 14 * rnd(f), 2 + 3 * rnd(f));
  move_parts(f, dt, 40, 0.99f);
  fade(f, 0.86f);
  for (int i = 0; i < f->nparts; i++) {
    Part *p = &f->parts[i];
    plot(f, p->x, p->y, clamp01(0.3f + p->life * 0.5f));
  }
}

/* Advances the water-like surface by one fixed update per call; hit above zero first presses a 5 x
   5 patch into the newest field. */
static void step_wave(Fx *f, float dt, float hit, float damp) {
  int w = f->w, h = f->h;
  if (hit > 0) {
    int cx = 1 + (int)(rnd(f) * (w - 2)), cy = 1 + (int)(rnd(f) * (h - 2));
    for (int dy = -2; dy <= 2; dy++)
      for (int dx = -2; dx <= 2; dx++) {
        int x = cx + dx, y = cy + dy;
        /* Border cells are never written and stay at zero, which makes the edges reflect waves and
           keeps the neighbour reads below in bounds. */
        if (x > 0 && y > 0 && x < w - 1 && y < h - 1) f->b[y * w + x] += 3 * hit;
      }
  }
  (void)dt;
  /* b holds the newest field, a the one before; the older is overwritten, then they swap */
  float *now = f->b, *prev = f->a;
  for (int y = 1; y < h - 1; y++)
    for (int x = 1; x < w - 1; x++) {
      int i = y * w + x;
      /* Half the sum of the four neighbours minus the cell's older value. A lone cell of height 3
         gives each neighbour 3 * 0.5 * 0.985, about 1.48, on the next step. Overwriting in place
         works because prev is read only at the cell being written. */
      prev[i] = ((now[i - 1] + now[i + 1] + now[i - w] + now[i + w]) * 0.5f - prev[i]) * damp;
    }
  /* After the swap b is the newest field again, which is what the next call and fx_render expect. */
  f->a = now;
  f->b = prev;
}

static void step_fx(Fx *f, float dt) {
  int w = f->w, h = f->h;
  f->t += dt;
  f->acc += dt;
  switch (f->kind) {
  case 0: step_growth(f, dt, 1, 0); break;
  case 9: step_growth(f, dt, 0.6f, 1); break;
  case 1: step_swarm(f, dt, 0.05f, 0, 2); break;
  case 2: {
    float strike = 0;
    /* The threshold is redrawn on every step, so strikes come roughly 0.9 to 1.9 seconds apart. */
    if (f->acc > 0.9f + rnd(f)) f->acc = 0, strike = 1;
    step_sparks(f, dt, strike);
    break;
  }
  case 3: /* molten: folded sine fields */
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        float u = x * 0.06f, v = y * 0.06f, t = f->t * 0.5f;
        float q = sinf_(u + sinf_(v * 1.3f + t) + t) + sinf_(v * 0.8f - sinf_(u * 0.7f - t * 1.3f));
        f->a[y * w + x] = clamp01(0.5f + 0.3f * q);
      }
    break;
  case 4: step_filings(f, 0); break;
  case 14: step_filings(f, 1); break;
  case 5: { /* lightning: random-walk arcs between two conductors */
    fade(f, 0.7f);
    if (f->acc > 0.12f) {
      f->acc = 0;
      float x = w * 0.1f, y = h * (0.3f + 0.4f * rnd(f)), tx = w * 0.9f, ty = h * (0.3f + 0.4f * rnd(f));
      /* x advances at least 0.5 per step and has 0.8 w to cover, about 1.6 w steps at worst, so
         the 2 w limit is only a backstop. */
      for (int s = 0; s < w * 2 && x < tx; s++) {
        x += 0.5f + rnd(f);
        /* Drifts 5 percent of the remaining way towards the end height, with up to 1.5 cells of
           jitter. */
        y += (ty - y) * 0.05f + (rnd(f) - 0.5f) * 3;
        plot(f, x, y, 1);
        if (rnd(f) < 0.04f) { /* a branch */
          float bx = x, by = y, dir = rnd(f) < 0.5f ? -1 : 1;
          for (int k = 0; k < 12; k++) bx += rnd(f), by += dir * (0.5f + rnd(f)), plot(f, bx, by, 0.6f);
        }
      }
    }
    for (int k = 0; k < 2; k++) /* the conductors */
      for (int dy = -3; dy <= 3; dy++) plot(f, k ? w * 0.9f : w * 0.1f, h * 0.5f + dy * 2, 0.8f);
    break;
  }
  case 6: { /* clockwork: meshing gears; neighbours turn the other way at the teeth ratio */
    float r0 = h * 0.3f;
    float cx[3] = {w * 0.35f, w * 0.35f + r0 * 1.55f, w * 0.35f - r0 * 1.15f};
    float cy[3] = {h * 0.5f, h * 0.5f - r0 * 0.4f, h * 0.5f + r0 * 0.75f};
    float rr[3] = {r0, r0 * 0.6f, r0 * 0.45f};
    int teeth[3] = {20, 12, 9};
    /* The products are floats evaluated left to right, so 20 / 12 is not an integer division; the
       second gear turns at about -0.83 radians per second. */
    float ang[3] = {f->t * 0.5f, -f->t * 0.5f * 20 / 12, -f->t * 0.5f * 20 / 9};
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        float v = 0.05f;
        for (int g = 0; g < 3; g++) {
          float dx = x - cx[g], dy = (y - cy[g]) * 1.0f, d = sqrtf_(dx * dx + dy * dy);
          float th = atan2f_(dy, dx) - ang[g];
          /* The rim switches between 84 and 100 percent of the radius with the sign of the sine,
             once per tooth. */
          float edge = rr[g] * (0.92f + 0.08f * (sinf_(th * teeth[g]) > 0 ? 1 : -1));
          /* Inside out: hub, five cut-outs, then body. Where gears overlap, the later one wins. */
          if (d < edge) v = d < rr[g] * 0.2f ? 0.3f : d < rr[g] * 0.7f && sinf_(th * 5) > 0.6f ? 0.35f : 0.75f;
        }
        f->a[y * w + x] = v;
      }
    break;
  }
  case 7: step_wave(f, dt, f->acc > 0.8f ? (f->acc = 0, 1.0f) : 0, 0.985f); break;
  case 8: { /* chains of links swaying in a draught */
    /* A factor of zero wipes the frame, since the chains are redrawn completely. */
    fade(f, 0.0f);
    for (int c = 0; c < 8; c++) {
      float x0 = f->param[c], len = h * (0.5f + 0.45f * fractf(c * 0.618f));
      for (float s = 0; s < len; s += 0.5f) {
        /* Sway grows with the distance from the top, so the anchors hold still while the ends
           swing. */
        float sway = sinf_(f->t * 0.9f + c * 0.8f) * 6 * (s / h) * (s / h) + sinf_(f->t * 2.1f + c) * (s / h);
        float x = x0 + sway, y = s;
        int link = (int)(s / 3);
        /* Odd links are drawn half as wide, at x - 0.5 and x + 0.5 instead of 1 either side, as if
           seen edge-on. */
        float off = (link & 1) ? 1.0f : 0.0f;
        float ring = fabsf_(fractf(s / 3) - 0.5f) * 2;
        plot(f, x - 1 + off * 0.5f, y, 0.5f + 0.5f * ring);
        plot(f, x + 1 - off * 0.5f, y, 0.5f + 0.5f * ring);
      }
    }
    break;
  }
  case 10: { /* molten rain: drops fall and fill a pool that drains again */
    if (rnd(f) < 0.8f) spawn(f, rnd(f) * w, 0, 0, 10 + 20 * rnd(f), 10);
    move_parts(f, dt, 50, 1);
    /* At height 100 the surface climbs from row 85 to row 65 over 40 seconds, then drops back at
       once. */
    float pool = h * (0.85f - 0.2f * fractf(f->t / 40));
    fade(f, 0.6f);
    int j = 0;
    for (int i = 0; i < f->nparts; i++) {
      Part *p = &f->parts[i];
      /* Drops that reach the surface are removed by a second compaction, without being drawn. */
      if (p->y >= pool) continue;
      plot(f, p->x, p->y, 0.9f);
      plot(f, p->x, p->y - 1, 0.5f);
      f->parts[j++] = *p;
    }
    f->nparts = j;
    for (int y = (int)pool; y < h; y++)
      for (int x = 0; x < w; x++)
        f->a[y * w + x] = 0.45f + 0.25f * sinf_(x * 0.3f + f->t * 2 + y * 0.5f) * (y < pool + 2 ? 1 : 0.3f);
    break;
  }
  case 11: { /* Chladni plate: sand gathers on the nodal lines of the mode the bands pick */
    float lo = band_of(f, 1), hi = band_of(f, 9);
    /* Rounding down gives whole mode numbers: a band of 0.45 gives n = 4. */
    float n = 2 + floorf_(lo * 5), m = 3 + floorf_(hi * 5);
    float shake = 0.2f + level_of(f);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        float u = (float)x / w, v = (float)y / h;
        float z = cosf_(n * PI * u) * cosf_(m * PI * v) - cosf_(m * PI * u) * cosf_(n * PI * v);
        /* 1 on a nodal line, falling to 0 where |z| reaches 0.25. */
        float target = clamp01(1 - fabsf_(z) * 4);
        /* Each cell eases towards its target with a little random grain. With dt 1/60 and shake 1
           it covers 5 percent of the gap per step, so a new pattern forms gradually. */
        float *c = &f->a[y * w + x];
        *c += (target - *c) * clamp01(dt * 3 * shake) + (rnd(f) - 0.5f) * 0.02f * shake;
        *c = clamp01(*c);
      }
    break;
  }
  case 12: { /* ferrofluid: a pool whose spikes rise with the bass */
    float bass = band_of(f, 0) * 0.6f + band_of(f, 2) * 0.4f;
    float surface = h * 0.72f;
    for (int x = 0; x < w; x++) {
      /* One spike every 9 columns, with a peak at column 0. Cubing the profile narrows it:
         half-way down the slope, 0.5 becomes 0.125. */
      float ph = fractf(x / 9.0f + 0.5f);
      float spike = (1 - fabsf_(ph - 0.5f) * 2);
      spike = spike * spike * spike;
      float top = surface - spike * h * 0.45f * bass * (0.7f + 0.3f * sinf_(f->t * 3 + x * 0.2f));
      for (int y = 0; y < h; y++) {
        /* The glow is full for the first 3 rows below the top and fades out over the next 3. */
        float v = y >= top ? 0.35f + 0.5f * clamp01((top + 3 - y) / 3 + 1) * (y < surface ? 1 : 0.5f) : 0.04f;
        f->a[y * w + x] = clamp01(v);
      }
    }
    break;
  }
  case 13: { /* wren hammer: each beat a strike */
    /* A beat from the host wins; without one, a softer strike comes after 1.2 seconds. */
    float strike = f->beat > 0 ? f->beat : (f->acc > 1.2f ? 0.6f : 0);
    if (strike > 0) f->acc = 0;
    step_sparks(f, dt, strike);
    break;
  }
  case 15: step_swarm(f, dt, 0.2f + 1.5f * level_of(f), f->beat, 1); break;
  case 16: { /* molten pour: the bath fills with the volume and sloshes */
    float lvl = level_of(f);
    /* Eases towards the volume rather than jumping. The value starts at zero, so the bath begins
       low, at 0.9 h, and rises; at 0.5 its surface is at 0.6 h. */
    f->param[0] += (lvl - f->param[0]) * clamp01(dt * 2);
    float fill = h * (0.9f - 0.6f * f->param[0]);
    float slosh = 2 + 6 * band_of(f, 3);
    for (int x = 0; x < w; x++) {
      /* Two ripples travelling in opposite directions keep the surface from looking periodic. */
      float top = fill + slosh * sinf_(x * 0.08f + f->t * 1.7f) + 1.5f * sinf_(x * 0.23f - f->t * 2.9f);
      for (int y = 0; y < h; y++)
        f->a[y * w + x] = y >= top ? clamp01(0.4f + 0.4f * (1 - (y - top) / h) + (y < top + 1.5f ? 0.4f : 0)) : 0.03f;
    }
    /* the pour itself */
    for (int y = 0; y < (int)fill; y++)
      for (int dx = -1; dx <= 1; dx++) plot(f, w * 0.5f + dx + sinf_(y * 0.3f + f->t * 5) * 0.6f, (float)y, 0.85f);
    break;
  }
  default: break;
  }
}

/* ---- exports ---- */

EXPORT(fx_create) Fx *fx_create(int kind, int width, int height, uint32_t seed) {
  /* The 4096 limit also bounds the arithmetic: at most 16777216 cells, so the 64 MiB frame size
     fits in an int. */
  if (kind < 0 || kind > 16 || width < 1 || height < 1 || width > 4096 || height > 4096) return 0;
  /* Time, timer, particle count, bands and params are not set below; they rely on the allocator's
     zero fill. */
  Fx *f = fx_alloc(sizeof(Fx));
  if (!f) return 0;
  size_t n = (size_t)width * (size_t)height;
  f->px = fx_alloc(n * 4);
  f->a = fx_alloc(n * sizeof(float));
  f->b = fx_alloc(n * sizeof(float));
  f->parts = fx_alloc(MAX_PARTS * sizeof(Part));
  /* All or nothing: if one buffer is missing, the others are released and the caller gets 0. */
  if (!f->px || !f->a || !f->b || !f->parts) {
    fx_free(f->px);
    fx_free(f->a);
    fx_free(f->b);
    fx_free(f->parts);
    fx_free(f);
    return 0;
  }
  f->kind = kind;
  f->w = width;
  f->h = height;
  f->rng = seed;
  f->col[0] = 0x120b08;
  f->col[1] = 0xff6f2c;
  f->col[2] = 0x4db8a2;
  f->col[3] = 0xffd166;
  f->lut_stale = 1;
  init_fx(f);
  return f;
}

EXPORT(fx_width) int fx_width(Fx *f) { return f ? f->w : 0; }
EXPORT(fx_height) int fx_height(Fx *f) { return f ? f->h : 0; }

EXPORT(fx_set_colors) void fx_set_colors(Fx *f, uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  if (!f) return;
  f->col[0] = c0;
  f->col[1] = c1;
  f->col[2] = c2;
  f->col[3] = c3;
  /* The table is rebuilt at the next fx_render, so several colour changes between frames cost one
     rebuild. */
  f->lut_stale = 1;
}

EXPORT(fx_step) void fx_step(Fx *f, float ms) {
  if (!f) return;
  float dt = ms / 1000.0f;
  /* Written as a negation so that NaN is rejected along with zero and negative times. */
  if (!(dt > 0)) return;
  /* After a long pause, such as a hidden tab, the effect advances by a quarter second at most. */
  if (dt > 0.25f) dt = 0.25f;
  step_fx(f, dt);
}

static void build_lut(Fx *f) {
  for (int i = 0; i < 256; i++) {
    float s = i / 255.0f * 3;
    int k = (int)s;
    /* Entry 255 gives s = 3, which would read past the last colour; holding k at 2 makes t = 1 and
       yields exactly col[3]. Entry 128 gives s of about 1.51, just over half-way from col[1] to
       col[2]. */
    if (k > 2) k = 2;
    float t = s - k;
    uint32_t c0 = f->col[k], c1 = f->col[k + 1], word = 0xff000000u;
    for (int ch = 0; ch < 3; ch++) {
      /* Red moves from the top of 0xRRGGBB to the lowest byte, so on little-endian memory the
         bytes read R, G, B, A. */
      int sh = 16 - ch * 8;
      float p = (float)((c0 >> sh) & 255), q = (float)((c1 >> sh) & 255);
      word |= (uint32_t)(uint8_t)(p + (q - p) * t + 0.5f) << (ch * 8);
    }
    f->lut[i] = word;
  }
  f->lut_stale = 0;
}

#ifdef __wasm_simd128__
/* Four cells at a time: the clamp and the conversion to a table index in vector lanes (the same
 * arithmetic, NaN included, as the scalar loop: pmax/pmin keep a NaN, trunc_sat makes it 0),
 * then four table reads. The scalar loop's conversion is the frame's main cost in the module. */
static v128_t lut_index4(v128_t v, int anvil) {
  if (anvil) {
    v = wasm_f32x4_mul(wasm_f32x4_abs(v), wasm_f32x4_splat(0.6f));
    v = wasm_f32x4_pmin(wasm_f32x4_pmax(v, wasm_f32x4_splat(0)), wasm_f32x4_splat(1));
    v = wasm_f32x4_add(wasm_f32x4_splat(0.04f), wasm_f32x4_mul(wasm_f32x4_splat(0.96f), v));
  } else {
    v = wasm_f32x4_pmin(wasm_f32x4_pmax(v, wasm_f32x4_splat(0)), wasm_f32x4_splat(1));
  }
  return wasm_i32x4_trunc_sat_f32x4(wasm_f32x4_add(wasm_f32x4_mul(v, wasm_f32x4_splat(255)), wasm_f32x4_splat(0.5f)));
}
#endif

static uint32_t lut_index(float x, int anvil) {
  /* Troughs show as brightly as crests. Flat surface maps to entry 10 and a height of 1 to entry
     157. */
  if (anvil) return (uint32_t)(int)((0.04f + 0.96f * clamp01(fabsf_(x) * 0.6f)) * 255 + 0.5f);
  return (uint32_t)(int)(clamp01(x) * 255 + 0.5f);
}

EXPORT(fx_render) void fx_render(Fx *f) {
  if (!f) return;
  if (f->lut_stale) build_lut(f);
  /* i is shared by both loops: the vector loop takes whole groups of four and the scalar loop
     finishes, so 10 cells split into 8 and 2. */
  int n = f->w * f->h, i = 0;
  uint32_t *out = (uint32_t *)(void *)f->px;
  /* the anvil's newest wave field is b; it shows the height's magnitude over a faint floor */
  int anvil = f->kind == 7;
  const float *src = anvil ? f->b : f->a;
  const uint32_t *lut = f->lut;
#ifdef __wasm_simd128__
  for (; i + 4 <= n; i += 4) {
    v128_t k = lut_index4(wasm_v128_load(src + i), anvil);
    wasm_v128_store(out + i, wasm_u32x4_make(lut[wasm_u32x4_extract_lane(k, 0)], lut[wasm_u32x4_extract_lane(k, 1)],
                                             lut[wasm_u32x4_extract_lane(k, 2)], lut[wasm_u32x4_extract_lane(k, 3)]));
  }
#endif
  for (; i < n; i++) out[i] = lut[lut_index(src[i], anvil)];
}

/* The address stays the same until fx_destroy; fx_render overwrites the contents. */
EXPORT(fx_pixels) uint8_t *fx_pixels(Fx *f) { return f ? f->px : 0; }
EXPORT(fx_pixels_len) int fx_pixels_len(Fx *f) { return f ? f->w * f->h * 4 : 0; }

/* The host writes up to 16 floats straight through this pointer, and they persist until
   overwritten. Kinds outside 11 to 16 return 0. */
EXPORT(fx_audio_bands) float *fx_audio_bands(Fx *f) { return f && audio_kind(f->kind) ? f->bands : 0; }

EXPORT(fx_set_audio) void fx_set_audio(Fx *f, float unused, float level, float beat, float bpm, float note) {
  (void)unused;
  if (!f) return;
  f->level = level;
  /* Stepping does not clear the beat, so kind 13 strikes on every step until the host sets it back
     to 0. */
  f->beat = beat;
  f->bpm = bpm;
  f->note = note;
}

EXPORT(fx_destroy) void fx_destroy(Fx *f) {
  if (!f) return;
  fx_free(f->px);
  fx_free(f->a);
  fx_free(f->b);
  fx_free(f->parts);
  /* The struct goes last because the buffer pointers are read from it. */
  fx_free(f);
}
