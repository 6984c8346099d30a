#version 450 core
// Turns a received UYVY frame (texels of U, Y0, V, Y1, one per pixel pair) into an opaque picture,
// one invocation per picture pixel; studio-range values outside 16 to 235 come out clamped.

layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 0, rgba8) uniform readonly image2D u_source;
layout(binding = 1, rgba8) uniform writeonly image2D u_picture;
uniform vec4 u_matrix;  // (kr, kb, 0, 0)

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(u_picture);
  if (pixel.x >= size.x || pixel.y >= size.y) return;

  ivec2 sourceSize = imageSize(u_source);
  ivec2 at = ivec2(min(pixel.x / 2, sourceSize.x - 1), min(pixel.y, sourceSize.y - 1));
  vec4 uyvy = imageLoad(u_source, at) * 255.0;

  float kr = u_matrix.x;
  float kb = u_matrix.y;
  float kg = 1.0 - kr - kb;
  float luma = (pixel.x & 1) == 1 ? uyvy.w : uyvy.y;
  float y = (luma - 16.0) / 219.0;
  float pb = (uyvy.x - 128.0) / 224.0;
  float pr = (uyvy.z - 128.0) / 224.0;
  float r = y + 2.0 * (1.0 - kr) * pr;
  float b = y + 2.0 * (1.0 - kb) * pb;
  float g = (y - kr * r - kb * b) / kg;

  imageStore(u_picture, pixel, vec4(clamp(vec3(r, g, b), 0.0, 1.0), 1.0));
}
