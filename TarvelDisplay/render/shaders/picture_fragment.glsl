#version 450 core
// Lays a picture the size of the target over it pixel for pixel, at an opacity: each texel read as
// it is (no filtering), premultiplied.

out vec4 o_color;

layout(binding = 0) uniform sampler2D u_texture;
uniform float u_opacity;

void main() { o_color = u_opacity * texelFetch(u_texture, ivec2(gl_FragCoord.xy), 0); }
