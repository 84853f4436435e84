#version 450
// Test pass: writes a coordinate pattern into every pixel of its output image.
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(set = 0, binding = 0, rgba8) uniform image2D images[NUM_IMAGES];
layout(push_constant) uniform PushConstants {
    float time;
    int input_index;
    int output_index;
} pc;

void EP() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    ivec2 size = imageSize(images[0]);
    if (p.x >= size.x || p.y >= size.y) return;
    imageStore(images[0], p, vec4(float(p.x % 256), float(p.y % 256), 7.0, 255.0) / 255.0);
}
