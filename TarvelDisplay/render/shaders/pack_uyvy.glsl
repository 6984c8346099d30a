#version 450 core
// Packs a premultiplied RGB picture into UYVY 4:2:2 in studio range: one invocation per texel of
// the packed texture, whose R, G, B, A bytes are U, Y0, V, Y1 of one pixel pair. Chroma comes from
// the pair's mean colour; alpha is not read, so transparent areas pack as black.

layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 0) uniform sampler2D u_source;
layout(binding = 1, rgba8) uniform writeonly image2D u_packed;
uniform vec4 u_matrix;  // (kr, kb, 0, 0)

void main() {
  ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(u_packed);
  if (texel.x >= size.x || texel.y >= size.y) return;

  ivec2 sourceSize = textureSize(u_source, 0);
  int last = sourceSize.x - 1;
  int row = min(texel.y, sourceSize.y - 1);
  // An odd last column repeats the edge pixel.
  vec3 a = clamp(texelFetch(u_source, ivec2(min(2 * texel.x, last), row), 0).rgb, 0.0, 1.0);
  vec3 b = clamp(texelFetch(u_source, ivec2(min(2 * texel.x + 1, last), row), 0).rgb, 0.0, 1.0);

  float kr = u_matrix.x;
  float kb = u_matrix.y;
  vec3 k = vec3(kr, 1.0 - kr - kb, kb);
  float ya = dot(k, a);
  float yb = dot(k, b);
  vec3 c = (a + b) * 0.5;
  float yc = dot(k, c);
  float pb = (c.b - yc) / (2.0 * (1.0 - kb));
  float pr = (c.r - yc) / (2.0 * (1.0 - kr));

  imageStore(u_packed, texel, vec4(128.0 + 224.0 * pb, 16.0 + 219.0 * ya, 128.0 + 224.0 * pr, 16.0 + 219.0 * yb) / 255.0);
}
