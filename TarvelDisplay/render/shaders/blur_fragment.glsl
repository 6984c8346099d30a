#version 450 core
// One direction of a separable Gaussian blur over premultiplied samples, averaged as they are.
// u_blur: (step in u, step in v, taps on each side, sigma in taps).

in vec2 v_uv;
out vec4 o_color;

layout(binding = 0) uniform sampler2D u_texture;
uniform vec4 u_blur;

void main() {
  // A negative tap count would leave no samples and divide by zero.
  int n = max(int(u_blur.z), 0);
  float sigma = max(u_blur.w, 0.5);
  vec2 stepUV = u_blur.xy;
  vec4 sum = vec4(0.0);
  float total = 0.0;
  for (int i = -n; i <= n; ++i) {
    float weight = exp(-float(i * i) / (2.0 * sigma * sigma));
    sum += weight * texture(u_texture, v_uv + stepUV * float(i));
    total += weight;
  }
  o_color = sum / total;
}
