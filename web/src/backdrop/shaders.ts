// The GPU backdrops: one fragment program per shader behind a common header. Every program
// draws from u_time, u_res, u_mouse, u_act, u_scale and the four colours u_c1..u_c4.

export interface ShaderEntry {
  id: string;
  name: string;
  colours: [string, string, string, string];
  scale: number;
  body: string;
}

export const SHADER_HEADER = `precision mediump float;
uniform float u_time;
uniform vec2 u_res;
uniform vec2 u_mouse;
uniform float u_act;
uniform float u_scale;
uniform vec3 u_c1;
uniform vec3 u_c2;
uniform vec3 u_c3;
uniform vec3 u_c4;
vec3 ramp(float t) {
  t = clamp(t, 0.0, 1.0);
  if (t < 0.3333) return mix(u_c1, u_c2, t * 3.0);
  if (t < 0.6667) return mix(u_c2, u_c3, t * 3.0 - 1.0);
  return mix(u_c3, u_c4, t * 3.0 - 2.0);
}
float hash(vec2 p) { return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453); }
float noise(vec2 p) {
  vec2 i = floor(p), f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  return mix(mix(hash(i), hash(i + vec2(1.0, 0.0)), u.x), mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), u.x), u.y);
}
float fbm(vec2 p) {
  float s = 0.0, a = 0.5;
  for (int i = 0; i < 5; i++) { s += a * noise(p); p = p * 2.03 + vec2(1.7, 9.2); a *= 0.5; }
  return s;
}
vec2 uv0() { return (gl_FragCoord.xy - 0.5 * u_res) / min(u_res.x, u_res.y) * u_scale; }
`;

const s = (id: string, name: string, colours: string, body: string, scale = 1): ShaderEntry => ({
  id,
  name,
  colours: colours.split(" ") as [string, string, string, string],
  scale,
  body,
});

export const SHADERS: ShaderEntry[] = [
  s("plasma-silk", "PLASMA SILK", "#1a0910 #7a1f3d #e0674f #ffd9a6", `void main() {
  vec2 p = uv0() * 3.0; float t = u_time * 0.4;
  float v = sin(p.x + t) + sin(p.y * 1.3 - t) + sin((p.x + p.y) * 0.7 + t * 1.3) + sin(length(p) * 1.5 - t);
  gl_FragColor = vec4(ramp(0.5 + 0.22 * v), 1.0);
}`),
  s("ink-warp", "WARPED INK", "#f1e8d8 #c9513a #2c5557 #0f1113", `void main() {
  vec2 p = uv0() * 2.0; float t = u_time * 0.08;
  vec2 q = vec2(fbm(p + t), fbm(p + vec2(5.2, 1.3) - t));
  float v = fbm(p + 3.0 * q);
  gl_FragColor = vec4(ramp(v * 1.2 - 0.1), 1.0);
}`),
  s("liquid-chrome", "LIQUID CHROME", "#07080b #7b8794 #eef2f6 #d6a756", `void main() {
  vec2 p = uv0() * 2.5; float t = u_time * 0.3;
  for (int i = 1; i < 5; i++) { float fi = float(i); p += vec2(0.6 / fi * sin(fi * p.y + t), 0.6 / fi * cos(fi * p.x - t)); }
  float v = 0.5 + 0.5 * sin(p.x + p.y);
  gl_FragColor = vec4(ramp(pow(v, 1.5)), 1.0);
}`),
  s("voronoi-crystals", "VORONOI CRYSTALS", "#0d3536 #1f7a6d #e2c58b #fff2d2", `void main() {
  vec2 p = uv0() * 5.0; vec2 i = floor(p); float d1 = 9.0, d2 = 9.0;
  for (int y = -1; y <= 1; y++) for (int x = -1; x <= 1; x++) {
    vec2 c = i + vec2(float(x), float(y));
    vec2 o = c + 0.5 + 0.4 * sin(u_time * 0.5 + 6.28 * vec2(hash(c), hash(c + 7.0)));
    float d = length(p - o);
    if (d < d1) { d2 = d1; d1 = d; } else if (d < d2) d2 = d;
  }
  gl_FragColor = vec4(ramp(smoothstep(0.0, 0.4, d2 - d1) * 0.8 + d1 * 0.2), 1.0);
}`),
  s("metaballs", "MOLTEN METABALLS", "#0b0c0f #1c2827 #ff5a36 #ffc857", `void main() {
  vec2 p = uv0() * 2.0; float v = 0.0;
  for (int i = 0; i < 6; i++) {
    float fi = float(i);
    vec2 c = vec2(sin(u_time * (0.3 + 0.1 * fi) + fi * 2.1), cos(u_time * (0.25 + 0.07 * fi) + fi * 1.3)) * 0.8;
    v += 0.08 / dot(p - c, p - c);
  }
  gl_FragColor = vec4(ramp(smoothstep(0.3, 1.6, v)), 1.0);
}`),
  s("flow-contours", "FLOWING CONTOURS", "#0f1a1b #1f3b3d #7fb7a4 #f0e6c8", `void main() {
  vec2 p = uv0() * 2.0;
  float h = fbm(p + vec2(u_time * 0.05, -u_time * 0.03));
  float lines = abs(fract(h * 12.0) - 0.5);
  gl_FragColor = vec4(ramp(h * 0.7 + (lines < 0.06 ? 0.35 : 0.0)), 1.0);
}`),
  s("caustics-pool", "CAUSTICS POOL", "#08323c #12a1a0 #b9fff0 #ffffff", `void main() {
  vec2 p = uv0() * 4.0; vec2 q = p; float c = 0.0; float t = u_time * 0.5;
  for (int n = 0; n < 4; n++) {
    float fn = float(n + 1);
    q = p + vec2(cos(t / fn - q.x) + sin(t / fn + q.y), sin(t / fn - q.y) + cos(t / fn + q.x));
    c += 0.25 * (0.5 + 0.5 * sin(q.x + q.y));
  }
  float v = pow(1.0 - abs(c * 2.0 - 1.0), 3.0);
  gl_FragColor = vec4(ramp(0.15 + 0.85 * v), 1.0);
}`),
  s("nebula-stars", "STARFIELD NEBULA", "#04060b #0e4a52 #c2492f #ffe3b0", `void main() {
  vec2 p = uv0();
  float neb = fbm(p * 2.0 + u_time * 0.02) * fbm(p * 3.0 - u_time * 0.015);
  vec2 g = floor(p * 60.0 + vec2(u_time * 0.5, 0.0));
  float star = step(0.995, hash(g)) * (0.6 + 0.4 * sin(u_time * 3.0 + hash(g + 3.0) * 30.0));
  gl_FragColor = vec4(ramp(neb * 1.5) + u_c4 * star, 1.0);
}`),
  s("noise-orb", "NOISE ORB", "#0f151c #2f6f73 #f2a65a #fff1d6", `void main() {
  vec2 p = uv0(); float r = length(p);
  float n = fbm(p * 3.0 + vec2(u_time * 0.2, 0.0));
  float orb = smoothstep(0.45 + 0.08 * n, 0.4 + 0.08 * n, r);
  gl_FragColor = vec4(ramp(orb * (0.5 + 0.5 * n) + 0.15 * (1.0 - r)), 1.0);
}`),
  s("ripple-interference", "RIPPLE INTERFERENCE", "#0b2a31 #1f7a8c #bfdbf7 #ffffff", `void main() {
  vec2 p = uv0() * 10.0; float t = u_time * 2.0;
  float v = sin(length(p - vec2(-3.0, 0.0)) * 2.0 - t) + sin(length(p - vec2(3.0, 1.0)) * 2.0 - t) + sin(length(p - (u_mouse - 0.5) * 10.0) * 2.0 - t);
  gl_FragColor = vec4(ramp(0.5 + v / 6.0), 1.0);
}`),
  s("light-tunnel", "TUNNEL OF LIGHT", "#040507 #7a1d1d #f06b2f #ffe9b8", `void main() {
  vec2 p = uv0(); float r = length(p) + 0.001, a = atan(p.y, p.x);
  float z = 0.3 / r + u_time * 0.6;
  float v = 0.5 + 0.5 * sin(z * 6.0) * sin(a * 6.0 + u_time * 0.3);
  gl_FragColor = vec4(ramp(v * smoothstep(0.0, 0.6, r) + (1.0 - smoothstep(0.0, 0.15, r))), 1.0);
}`),
  s("raymarch-blob", "SOFT-SHADOW BLOB", "#eadfca #b9a98f #e2502b #fff6e5", `float sdf(vec3 q) { return length(q) - 0.8 + 0.12 * sin(3.0 * q.x + u_time) * sin(3.0 * q.y + u_time * 1.3) * sin(3.0 * q.z); }
void main() {
  vec2 p = uv0(); vec3 ro = vec3(0.0, 0.0, 2.5), rd = normalize(vec3(p, -1.3)); float t = 0.0, hit = 0.0;
  for (int i = 0; i < 48; i++) { float d = sdf(ro + rd * t); if (d < 0.002) { hit = 1.0; break; } t += d; if (t > 5.0) break; }
  vec3 q = ro + rd * t;
  vec3 n = normalize(vec3(sdf(q + vec3(0.01, 0, 0)) - sdf(q - vec3(0.01, 0, 0)), sdf(q + vec3(0, 0.01, 0)) - sdf(q - vec3(0, 0.01, 0)), sdf(q + vec3(0, 0, 0.01)) - sdf(q - vec3(0, 0, 0.01))));
  float light = clamp(dot(n, normalize(vec3(0.6, 0.8, 0.5))), 0.0, 1.0);
  float floorShade = 0.25 * smoothstep(0.9, 0.2, length(p - vec2(0.15, -0.75)));
  gl_FragColor = vec4(hit > 0.5 ? ramp(0.55 + 0.45 * light) : ramp(0.3 - floorShade), 1.0);
}`),
  s("iridescent-bubble", "IRIDESCENT BUBBLE", "#12161c #3a4a52 #ffb08a #8be0d0", `void main() {
  vec2 p = uv0(); float r = length(p);
  float film = 0.5 + 0.5 * sin(r * 18.0 - u_time + fbm(p * 4.0 + u_time * 0.1) * 6.0);
  float rim = smoothstep(0.55, 0.5, r) * smoothstep(0.2, 0.5, r);
  gl_FragColor = vec4(mix(ramp(0.2 * (1.0 - r)), mix(u_c3, u_c4, film), rim), 1.0);
}`),
  s("lava-flow", "LAVA FLOW", "#0a0504 #6b1409 #ff5b14 #ffd36a", `void main() {
  vec2 p = uv0() * 3.0; p.y += u_time * 0.1;
  float v = fbm(p + fbm(p + u_time * 0.05));
  gl_FragColor = vec4(ramp(smoothstep(0.3, 0.8, v)), 1.0);
}`),
  s("kaleido-bloom", "KALEIDOSCOPE BLOOM", "#0d1a16 #1e6f5c #f4b942 #fdf0d5", `void main() {
  vec2 p = uv0(); float r = length(p), a = atan(p.y, p.x);
  a = abs(mod(a + u_time * 0.1, 0.7854) - 0.3927);
  vec2 q = vec2(cos(a), sin(a)) * r * 4.0;
  float v = fbm(q + u_time * 0.1) + 0.3 * sin(r * 10.0 - u_time);
  gl_FragColor = vec4(ramp(v), 1.0);
}`),
  s("paper-grain", "HANDMADE PAPER", "#efe7d6 #d8ccb4 #b9a98a #5a4a38", `void main() {
  vec2 p = gl_FragCoord.xy;
  float fib = fbm(p * vec2(0.02, 0.2) + u_time * 0.01) * 0.5 + fbm(p * 0.05) * 0.5;
  float speck = step(0.997, hash(floor(p)));
  gl_FragColor = vec4(ramp(fib * 0.6 + speck * 0.8), 1.0);
}`),
  s("bayer-dither", "BAYER DITHER", "#0e0f12 #3b4a3f #d9a35b #f6ecd6", `float bayer(vec2 p) {
  vec2 a = mod(floor(p), 4.0);
  float m = mod(a.x + a.y * 2.0, 4.0) * 4.0 + mod(a.x, 2.0) * 2.0 + mod(a.y, 2.0);
  return fract(sin(dot(a, vec2(12.9, 78.2))) * 43758.5) * 0.5 + m / 32.0;
}
void main() {
  vec2 p = uv0();
  float v = 0.5 + 0.5 * sin(length(p) * 6.0 - u_time) * cos(p.x * 3.0 + u_time * 0.5);
  float d = bayer(gl_FragCoord.xy / 2.0);
  gl_FragColor = vec4(ramp(floor(v * 4.0 + d) / 4.0), 1.0);
}`, 1.5),
  s("warp-field", "POINTER WARP FIELD", "#101214 #2d4a45 #e8643c #f2e8d0", `void main() {
  vec2 p = uv0(); vec2 m = (u_mouse - 0.5) * 2.0;
  vec2 d = p - m; float r = length(d);
  p += d / (r * r * 8.0 + 1.0) * (0.4 + 0.3 * u_act);
  vec2 g = abs(fract(p * 8.0 + u_time * 0.1) - 0.5);
  float line = smoothstep(0.05, 0.0, min(g.x, g.y));
  gl_FragColor = vec4(ramp(0.15 + 0.6 * line + 0.2 * (1.0 - r)), 1.0);
}`),
  s("marble-veins", "MARBLE VEINS", "#efe8da #c7c0b0 #1c3a33 #c9a24b", `void main() {
  vec2 p = uv0() * 3.0;
  float v = sin(p.x * 2.0 + fbm(p * 2.0 + u_time * 0.03) * 6.0);
  float vein = pow(1.0 - abs(v), 8.0);
  gl_FragColor = vec4(mix(ramp(fbm(p) * 0.4), ramp(0.75 + 0.25 * sin(u_time + p.y)), vein), 1.0);
}`),
  s("gyroid-contours", "GYROID CONTOURS", "#0a1530 #1550c8 #27d3c5 #f4efe2", `void main() {
  vec3 q = vec3(uv0() * 6.0, u_time * 0.3);
  float g = dot(sin(q), cos(q.yzx));
  float lines = smoothstep(0.08, 0.0, abs(fract(g * 2.0) - 0.5) - 0.4);
  gl_FragColor = vec4(ramp(0.35 + 0.25 * g + 0.4 * lines), 1.0);
}`),
  s("fog-ridges", "FOG RIDGES", "#f6d9c0 #e79a8c #4c5a86 #141b36", `void main() {
  vec2 p = gl_FragCoord.xy / u_res; float v = 0.05 * p.y;
  for (int i = 0; i < 5; i++) {
    float fi = float(i), base = 0.75 - fi * 0.13;
    // fbm lies in [0, 0.97): only a pixel within the ridge's band needs the noise
    if (p.y < base) v = 0.2 + fi * 0.2;
    else if (p.y < base + 0.12) {
      float ridge = base + 0.12 * fbm(vec2(p.x * 3.0 + fi * 7.0 + u_time * 0.02 * (fi + 1.0), fi));
      if (p.y < ridge) v = 0.2 + fi * 0.2;
    }
  }
  gl_FragColor = vec4(ramp(v), 1.0);
}`),
];

export function shaderEntry(id: string): ShaderEntry {
  return SHADERS.find((e) => e.id === id) ?? (SHADERS[0] as ShaderEntry);
}
