#version 450 core
// Colours one layer: a texture, a flat colour or a gradient, then the layer's colour effects and
// opacity. Output is premultiplied.
//
// u_layer slots: 0 fill colour; 1-8 gradient stops; 9-16 effects (x kind code, y amount);
// 17-24 effect colours; 25 (opacity, gradient angle in radians, mode, stop count);
// 26 (content width, content height, effect count). Colours are straight, 0 to 1.
// Modes: 0 texture, 1 colour, anything else gradient. Effect codes: 0 hue, 1 saturation,
// 2 brightness, 3 tint, 4 blur (drawn as separate passes), 5 beat pulse, 6 beat flash.
//
// The GPU builds one program per content kind (LAYER_CONTENT: 0 texture, 1 colour, 2 gradient) and
// per effects or none (LAYER_EFFECTS 1 or 0), and picks the one a draw's mode and effect count
// ask for: a pixel runs only the code its layer uses. A colour with effects is the same colour on
// every pixel: that build also serves as the program's vertex stage (LAYER_VERTEX 1), which works
// the colour out once per corner and hands it to every pixel unchanged. A gradient's position along
// its axis is affine in the quad's coordinates: its vertex stage works it out per corner too, and
// each pixel only clamps it and mixes the stops. With LAYER_OVER (a texture without effects), a
// picture of the target's size (u_over) is laid over the layer normally in the same pass: the vertex
// stage hands each pixel its place in the target.
#ifndef LAYER_CONTENT
#define LAYER_CONTENT 0
#endif
#ifndef LAYER_EFFECTS
#define LAYER_EFFECTS 1
#endif
#ifndef LAYER_VERTEX
#define LAYER_VERTEX 0
#endif
#ifndef LAYER_OVER
#define LAYER_OVER 0
#endif
#define LAYER_FLAT (LAYER_CONTENT == 1 && LAYER_EFFECTS == 1)
#define LAYER_GRADIENT (LAYER_CONTENT == 2)

#if LAYER_VERTEX
uniform vec4 u_quad[4];  // as in quad_vertex
uniform vec4 u_target;
#if LAYER_FLAT
flat out vec4 v_color;
#elif LAYER_OVER
out vec2 v_uv;
out vec2 v_over;
#else
out float v_along;
#endif
#elif LAYER_FLAT
flat in vec4 v_color;
out vec4 o_color;
#elif LAYER_GRADIENT
in float v_along;  // the gradient position before clamping
out vec4 o_color;
#else
in vec2 v_uv;
#if LAYER_OVER
in vec2 v_over;  // the pixel's place in the target, 0 to 1
layout(binding = 1) uniform sampler2D u_over;
#endif
out vec4 o_color;
#endif

layout(binding = 0) uniform sampler2D u_texture;
uniform vec4 u_layer[27];

const int kMaxStops = 8;
const int kMaxEffects = 8;

vec3 rgbToHsv(vec3 c) {
  vec4 k = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
  vec4 p = mix(vec4(c.bg, k.wz), vec4(c.gb, k.xy), step(c.b, c.g));
  vec4 q = mix(vec4(p.xyw, c.r), vec4(c.r, p.yzx), step(p.x, c.r));
  float d = q.x - min(q.w, q.y);
  float e = 1.0e-10;
  return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + e)), d / (q.x + e), q.x);
}

vec3 hsvToRgb(vec3 c) {
  vec4 k = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
  vec3 p = abs(fract(c.xxx + k.xyz) * 6.0 - k.www);
  return c.z * mix(k.xxx, clamp(p - k.xxx, 0.0, 1.0), c.y);
}

vec4 premultiplied(vec4 c) { return vec4(c.rgb * c.a, c.a); }

// Where content coordinates uv lie along the gradient's axis: 0 and 1 at the content's extremes,
// beyond them outside (clamped by gradientColor).
float gradientAlong(vec2 uv) {
  float angle = u_layer[25].y;
  float w = u_layer[26].x;
  float h = u_layer[26].y;
  vec2 d = vec2(cos(angle), sin(angle));
  vec2 p = vec2(uv.x * w - w * 0.5, uv.y * h - h * 0.5);
  float span = abs(d.x) * w + abs(d.y) * h;
  return span > 0.0 ? 0.5 + dot(p, d) / span : 0.0;
}

vec4 gradientColor(float along) {
  // Stops beyond the eighth are not in the block; a larger count must not index past it.
  int n = min(int(u_layer[25].w), kMaxStops);
  float t = clamp(along, 0.0, 1.0);
  if (n <= 1) return u_layer[1];
  float f = t * float(n - 1);
  int i = min(int(floor(f)), n - 2);
  return mix(u_layer[1 + i], u_layer[2 + i], f - float(i));
}

// The layer's content with its effects and opacity, premultiplied.
vec4 shade(vec4 base) {
  float a = base.a;
  vec3 rgb = a > 0.0 ? base.rgb / a : vec3(0.0);

#if LAYER_EFFECTS
  int count = min(int(u_layer[26].z), kMaxEffects);
  for (int i = 0; i < count; ++i) {
    int kind = int(u_layer[9 + i].x);
    float x = u_layer[9 + i].y;
    if (kind == 0) {
      vec3 hsv = rgbToHsv(rgb);
      hsv.x = fract(hsv.x + x / 360.0);
      rgb = hsvToRgb(hsv);
    } else if (kind == 1) {
      float l = dot(rgb, vec3(0.2126, 0.7152, 0.0722));
      rgb = vec3(l) + (rgb - vec3(l)) * (1.0 + x);
    } else if (kind == 2) {
      rgb = x >= 0.0 ? rgb + (vec3(1.0) - rgb) * x : rgb * (1.0 + x);
    } else if (kind == 3) {
      rgb = rgb + (u_layer[17 + i].rgb - rgb) * x;
    } else if (kind == 5) {
      rgb = rgb * x;
    } else if (kind == 6) {
      rgb = rgb + (vec3(1.0) - rgb) * x;
    }
    rgb = clamp(rgb, 0.0, 1.0);
  }
#endif

  float o = a * u_layer[25].x;
  return vec4(rgb * o, o);
}

#if LAYER_VERTEX
void main() {
  vec4 corner = u_quad[gl_VertexID];
  gl_Position = vec4(corner.x / u_target.x * 2.0 - 1.0, 1.0 - corner.y / u_target.y * 2.0, 0.0, 1.0);
#if LAYER_FLAT
  v_color = shade(premultiplied(u_layer[0]));
#elif LAYER_OVER
  v_uv = corner.zw;
  v_over = corner.xy / u_target.xy;
#else
  v_along = gradientAlong(corner.zw);
#endif
}
#elif LAYER_FLAT
void main() { o_color = v_color; }
#else
void main() {
#if LAYER_CONTENT == 0
  vec4 base = texture(u_texture, v_uv);
#elif LAYER_CONTENT == 1
  vec4 base = premultiplied(u_layer[0]);
#else
  vec4 base = premultiplied(gradientColor(v_along));
#endif
  o_color = shade(base);
#if LAYER_OVER
  vec4 over = texture(u_over, v_over);
  o_color = over + o_color * (1.0 - over.a);
#endif
}
#endif
