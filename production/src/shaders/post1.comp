#version 450
layout(local_size_x = WORKGROUP_SIZE, local_size_y = WORKGROUP_SIZE) in;
layout(set = 0, binding = 0, rgba8) uniform image2D images[NUM_IMAGES];
layout(push_constant) uniform PushConstants {
    float time;
    int input_index;
    int output_index;
} pc;

// The array may only be indexed by constant expressions, hence the switches.
vec4 load_image(int index, ivec2 p) {
    switch (index) {
    case 0: return imageLoad(images[0], p);
#if NUM_IMAGES > 1
    case 1: return imageLoad(images[1], p);
#endif
#if NUM_IMAGES > 2
    case 2: return imageLoad(images[2], p);
#endif
#if NUM_IMAGES > 3
    case 3: return imageLoad(images[3], p);
#endif
    }
    return vec4(0.0);
}

void store_image(int index, ivec2 p, vec4 c) {
    switch (index) {
    case 0: imageStore(images[0], p, c); break;
#if NUM_IMAGES > 1
    case 1: imageStore(images[1], p, c); break;
#endif
#if NUM_IMAGES > 2
    case 2: imageStore(images[2], p, c); break;
#endif
#if NUM_IMAGES > 3
    case 3: imageStore(images[3], p, c); break;
#endif
    }
}

ivec2 image_size(int index) {
    switch (index) {
    case 0: return imageSize(images[0]);
#if NUM_IMAGES > 1
    case 1: return imageSize(images[1]);
#endif
#if NUM_IMAGES > 2
    case 2: return imageSize(images[2]);
#endif
#if NUM_IMAGES > 3
    case 3: return imageSize(images[3]);
#endif
    }
    return ivec2(0);
}

// 120 BPM: two beats a second, four beats a bar, eight bars a section.
float beat_of(float t) { return t * 2.0; }
float kick_of(float t) { return exp(-fract(beat_of(t)) * 5.0); }
float section_of(float t) { return floor(beat_of(t) / 32.0); }

float hash12(vec2 p) {
    vec3 q = fract(vec3(p.xyx) * 0.1031);
    q += dot(q, q.yzx + 33.33);
    return fract((q.x + q.y) * q.z);
}

vec2 hash22(vec2 p) {
    vec3 q = fract(vec3(p.xyx) * vec3(0.1031, 0.1030, 0.0973));
    q += dot(q, q.yzx + 33.33);
    return fract((q.xx + q.yz) * q.zy);
}

// sin and cos to within 0.0011: a parabola and one correction, several
// times cheaper than the built-ins on lavapipe (which runs every lane of them).
#define FAST_SIN(T) T fast_sin(T x) { \
    T turns = x * 0.15915494; \
    turns -= floor(turns + 0.5); \
    T y = 8.0 * turns - 16.0 * turns * abs(turns); \
    return y + 0.225 * (y * abs(y) - y); \
} \
T fast_cos(T x) { return fast_sin(x + 1.5707963); }
FAST_SIN(float)
FAST_SIN(vec2)
FAST_SIN(vec3)
#undef FAST_SIN

vec3 palette(float x, float section) {
    vec3 shift = vec3(0.0, 0.33, 0.67) + 0.11 * mod(section, 4.0);
    return 0.5 + 0.5 * fast_cos(6.28318 * (x + shift));
}

// Three attractors wander on slow Lissajous paths and jump a little on every bar.
vec2 attractor(int i, float t) {
    float fi = float(i);
    float bar = floor(beat_of(t) * 0.25);
    float jump = 0.06 * fast_sin(bar * 2.7 + fi * 4.1);
    return vec2(0.55 * fast_sin(t * 0.29 + fi * 2.09 + 0.4 * fast_sin(t * 0.11)) + jump,
                0.30 * fast_cos(t * 0.37 + fi * 1.71) - jump);
}

// Centred coordinates, 1 unit = image height, y up.
vec2 centred(ivec2 p, ivec2 size) {
    vec2 uv = (vec2(p) + 0.5 - 0.5 * vec2(size)) / float(size.y);
    return vec2(uv.x, -uv.y);
}

// Pass 5: the grade of the shown image: tone curve, split toning, vignette,
// film grain, and a fade in from black.

vec3 tone_curve(vec3 x) {
    // Deeper mids, then an S-curve for contrast.
    // x^1.2, within half a level step, from two square roots instead of pow.
    x = clamp(x, 0.0, 1.0);
    x *= 0.2 + 0.8 * sqrt(sqrt(x));
    return mix(x, x * x * (3.0 - 2.0 * x), 0.65);
}

void EP() {
    ivec2 size = image_size(pc.output_index);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    // No early return: code outside any branch is cheapest on lavapipe, so
    // every lane reads an in-range pixel and only the store is guarded.
    bool on_image = p.x < size.x && p.y < size.y;
    p = min(p, size - 1);

    float t = pc.time;
    float kick = kick_of(t);
    vec3 col = pc.input_index >= 0 ? load_image(pc.input_index, p).rgb : vec3(0.0);

    col = tone_curve(col * (1.0 + 0.12 * kick));
    float luma = dot(col, vec3(0.2126, 0.7152, 0.0722));
    vec3 shadows = vec3(-0.01, 0.015, 0.035);
    vec3 highlights = vec3(1.05, 0.99, 0.90);
    col = mix(col + shadows * (1.0 - luma), col * highlights, smoothstep(0.25, 0.85, luma));

    vec2 uv = (vec2(p) + 0.5) / vec2(size) - 0.5;
    uv.x *= float(size.x) / float(size.y);
    float vignette = 1.0 - smoothstep(0.35, 1.05, length(uv));
    col *= mix(0.25, 1.0, vignette);

    float grain = hash12(vec2(p) + fract(t * 24.0) * 613.0) - 0.5;
    col += grain * 0.045 * (1.0 - 0.5 * luma);

    col *= smoothstep(0.0, 2.0, t);
    if (on_image) store_image(pc.output_index, p, vec4(clamp(col, 0.0, 1.0), 1.0));
}
