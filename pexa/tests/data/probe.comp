#version 450
// Test pass: one invocation records what it was given and what it sees.
//   image 0, pixel (0,0).r: how many probes ran before it this frame
//   image 0, row j+1 (j = that count): time bits, input index bits, output
//     index bits, then pixel (5,5) of every image in array order
//   output image: pixel (5,5) = (j+1, 0, 0, 1); pixel (0,0).g += 1
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(set = 0, binding = 0, rgba8) uniform image2D images[NUM_IMAGES];
layout(push_constant) uniform PushConstants {
    float time;
    int input_index;
    int output_index;
} pc;

vec4 bits(uint v) { return unpackUnorm4x8(v); }

vec4 load_image(int index, ivec2 p) {
    switch (index) {
    case 0: return imageLoad(images[0], p);
    case 1: return imageLoad(images[1], p);
    case 2: return imageLoad(images[2], p);
    case 3: return imageLoad(images[3], p);
    }
    return vec4(0.0);
}

void store_image(int index, ivec2 p, vec4 c) {
    switch (index) {
    case 0: imageStore(images[0], p, c); break;
    case 1: imageStore(images[1], p, c); break;
    case 2: imageStore(images[2], p, c); break;
    case 3: imageStore(images[3], p, c); break;
    }
}

void EP() {
    if (gl_GlobalInvocationID.xy != uvec2(0, 0)) return;
    int j = int(round(imageLoad(images[0], ivec2(0, 0)).r * 255.0));
    imageStore(images[0], ivec2(0, 0), vec4(float(j + 1) / 255.0, 0.0, 0.0, 1.0));
    int row = j + 1;
    imageStore(images[0], ivec2(0, row), bits(floatBitsToUint(pc.time)));
    imageStore(images[0], ivec2(1, row), bits(uint(pc.input_index)));
    imageStore(images[0], ivec2(2, row), bits(uint(pc.output_index)));
    for (int i = 0; i < NUM_IMAGES; i++)
        imageStore(images[0], ivec2(3 + i, row), load_image(i, ivec2(5, 5)));
    if (pc.output_index >= 0) {
        store_image(pc.output_index, ivec2(5, 5), vec4(float(j + 1) / 255.0, 0.0, 0.0, 1.0));
        vec4 c = load_image(pc.output_index, ivec2(0, 0));
        c.g = float((int(round(c.g * 255.0)) + 1) % 256) / 255.0;
        store_image(pc.output_index, ivec2(0, 0), c);
    }
}
