#version 450 core
// One direction of a Lanczos-3 resampling. When shrinking, the kernel is widened by the shrink
// factor so every source texel contributes (no aliasing); weights are normalised, reads clamp to
// the edge, and the result is clamped so the kernel's ringing never leaves the premultiplied range.
//
// When the source is a whole multiple of the target along the axis, every target pixel sits at the
// same phase and takes the same weights: the LANCZOS_TABLE builds (one per direction and tap count)
// read them, normalised, from u_weights instead of working them out per pixel.
layout(binding = 0) uniform sampler2D u_source;
// x: source length along the axis, y: target length along the axis, z: axis (0 across, 1 down).
uniform vec4 u_lanczos;
layout(location = 0) out vec4 fragColor;

const float kPi = 3.14159265358979;
#if LANCZOS_TABLE
// LANCZOS_TAPS weights; LANCZOS_ACROSS 1 across, 0 down.
uniform float u_weights[LANCZOS_TAPS];
#endif

void main() {
  ivec2 target = ivec2(gl_FragCoord.xy);
  bool across = u_lanczos.z < 0.5;
  float ratio = u_lanczos.x / max(u_lanczos.y, 1.0);
  float widen = max(ratio, 1.0);
  float center = (float(across ? target.x : target.y) + 0.5) * ratio - 0.5;
  float support = 3.0 * widen;
  int first = int(ceil(center - support));
  int last = int(floor(center + support));
  ivec2 size = textureSize(u_source, 0);
  int lastTexel = (across ? size.x : size.y) - 1;

#if LANCZOS_TABLE
  // The weights are symmetric about the middle: taps at equal distances share one product.
#if LANCZOS_ACROSS
#define LANCZOS_TEXEL(j) texelFetch(u_source, ivec2(clamp(j, 0, lastTexel), target.y), 0)
#else
#define LANCZOS_TEXEL(j) texelFetch(u_source, ivec2(target.x, clamp(j, 0, lastTexel)), 0)
#endif
  vec4 c = vec4(0.0);
  for (int t = 0; t < LANCZOS_TAPS / 2; ++t)
    c += u_weights[t] * (LANCZOS_TEXEL(first + t) + LANCZOS_TEXEL(first + LANCZOS_TAPS - 1 - t));
#if LANCZOS_TAPS % 2 == 1
  c += u_weights[LANCZOS_TAPS / 2] * LANCZOS_TEXEL(first + LANCZOS_TAPS / 2);
#endif
#else

  // The kernel 3·sin(πx)·sin(πx/3) / (πx)² at x = (i − center) / widen: both sines advance by a
  // fixed angle per tap, so they are turned on rather than evaluated anew.
  float step = kPi / widen;
  float angle = (float(first) - center) * step;
  vec2 one = vec2(sin(angle), cos(angle));
  vec2 third = vec2(sin(angle / 3.0), cos(angle / 3.0));
  vec2 turnOne = vec2(sin(step), cos(step));
  vec2 turnThird = vec2(sin(step / 3.0), cos(step / 3.0));

  vec4 sum = vec4(0.0);
  float weights = 0.0;
  for (int i = first; i <= last; ++i) {
    float px = (float(i) - center) * step;
    float w = abs(px) < 1e-4 ? 1.0 : (abs(px) >= 3.0 * kPi ? 0.0 : 3.0 * one.x * third.x / (px * px));
    int j = clamp(i, 0, lastTexel);
    sum += w * texelFetch(u_source, across ? ivec2(j, target.y) : ivec2(target.x, j), 0);
    weights += w;
    one = vec2(one.x * turnOne.y + one.y * turnOne.x, one.y * turnOne.y - one.x * turnOne.x);
    third = vec2(third.x * turnThird.y + third.y * turnThird.x, third.y * turnThird.y - third.x * turnThird.x);
  }
  vec4 c = weights != 0.0 ? sum / weights : vec4(0.0);
#endif
  c = clamp(c, 0.0, 1.0);
  fragColor = vec4(min(c.rgb, vec3(c.a)), c.a);
}
