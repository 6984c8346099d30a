#version 450 core
// Turns a received BGRA frame into an opaque picture: its colour with alpha 1 (the fourth byte of
// the frame is not used), one invocation per picture pixel.

layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 0, rgba8) uniform readonly image2D u_source;
layout(binding = 1, rgba8) uniform writeonly image2D u_picture;
uniform vec4 u_matrix;  // bound for a uniform call sequence; not read

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(u_picture);
  if (pixel.x >= size.x || pixel.y >= size.y) return;
  ivec2 sourceSize = imageSize(u_source);
  ivec2 at = min(pixel, sourceSize - ivec2(1));
  imageStore(u_picture, pixel, vec4(imageLoad(u_source, at).rgb, 1.0));
}
