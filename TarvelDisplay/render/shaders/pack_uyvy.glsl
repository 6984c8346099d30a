#version 450 core
// Packs a premultiplied RGB picture into UYVY 4:2:2 in studio range. The packed texture's R, G, B,
// A bytes are U, Y0, V, Y1 of one pixel pair. Chroma comes from the pair's mean colour; alpha is
// not read, so transparent areas pack as black.
//
// Each invocation packs kTexels neighbouring texels of one row: on llvmpipe the cost of an
// invocation outweighs its arithmetic, so fewer, longer invocations pack a frame with about a
// third fewer instructions. FramePacker dispatches with the same count.

layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 0, rgba8) uniform readonly image2D u_source;
layout(binding = 1, rgba8) uniform writeonly image2D u_packed;
uniform vec4 u_matrix;  // (kr, kb, 0, 0)

const int kTexels = 4;

void main() {
  ivec2 size = imageSize(u_packed);
  int y = int(gl_GlobalInvocationID.y);
  if (y >= size.y) return;

  ivec2 sourceSize = imageSize(u_source);
  int last = sourceSize.x - 1;
  int row = min(y, sourceSize.y - 1);
  float kr = u_matrix.x;
  float kb = u_matrix.y;
  vec3 k = vec3(kr, 1.0 - kr - kb, kb);

  for (int i = 0; i < kTexels; ++i) {
    int x = int(gl_GlobalInvocationID.x) * kTexels + i;
    if (x >= size.x) return;
    // An odd last column repeats the edge pixel.
    vec3 a = clamp(imageLoad(u_source, ivec2(min(2 * x, last), row)).rgb, 0.0, 1.0);
    vec3 b = clamp(imageLoad(u_source, ivec2(min(2 * x + 1, last), row)).rgb, 0.0, 1.0);

    float ya = dot(k, a);
    float yb = dot(k, b);
    vec3 c = (a + b) * 0.5;
    float yc = dot(k, c);
    float pb = (c.b - yc) / (2.0 * (1.0 - kb));
    float pr = (c.r - yc) / (2.0 * (1.0 - kr));

    imageStore(u_packed, ivec2(x, y),
               vec4(128.0 + 224.0 * pb, 16.0 + 219.0 * ya, 128.0 + 224.0 * pr, 16.0 + 219.0 * yb) / 255.0);
  }
}
