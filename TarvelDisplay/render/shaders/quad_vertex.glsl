#version 450 core
// Places one quad given in target pixels (origin top left, y downwards). The context's clip
// control is upper-left, so clip y = +1 lands in memory row 0, the top of every texture.

uniform vec4 u_quad[4];  // corners (x, y, u, v): top left, top right, bottom left, bottom right
uniform vec4 u_target;   // target width and height in pixels

out vec2 v_uv;

void main() {
  vec4 corner = u_quad[gl_VertexID];
  gl_Position = vec4(corner.x / u_target.x * 2.0 - 1.0, 1.0 - corner.y / u_target.y * 2.0, 0.0, 1.0);
  v_uv = corner.zw;
}
