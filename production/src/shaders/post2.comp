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

// Pass 4: lens and memory. Chromatic split and a cheap glow of the current
// frame, over the trails this image kept from earlier frames (it is never
// cleared), with a faint zooming echo of the last shown frame.

void EP() {
    ivec2 size = image_size(pc.output_index);
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (p.x >= size.x || p.y >= size.y) return;

    float t = pc.time;
    float kick = kick_of(t);
    float section = section_of(t);
    ivec2 last = size - 1;
    vec2 from_centre = vec2(p) - 0.5 * vec2(size);

    vec3 col = vec3(0.0);
    if (pc.input_index >= 0) {
        ivec2 split = ivec2(from_centre / float(size.y) * (3.0 + 6.0 * kick));
        col = load_image(pc.input_index, p).rgb;
        // Round the middle the split is under a pixel: no further reads there.
        if (split != ivec2(0)) {
            col.r = load_image(pc.input_index, clamp(p + split, ivec2(0), last)).r;
            col.b = load_image(pc.input_index, clamp(p - split, ivec2(0), last)).b;
        }
        // Glow of broad bright areas, from two opposite corners.
        vec3 halo = load_image(pc.input_index, clamp(p + ivec2(4, 4), ivec2(0), last)).rgb
                  + load_image(pc.input_index, clamp(p - ivec2(4, 4), ivec2(0), last)).rgb;
        col += max(halo * 0.5 - 0.6, 0.0) * 0.6;
    }

    // Before the first frames have filled it the trail image holds nothing usable.
    float memory = smoothstep(0.2, 0.6, t);
    vec3 trail = load_image(pc.output_index, p).rgb * 0.82;
    col = max(col, trail * memory);

    // On the beat, a ghost of the last shown frame zooms outwards. Taken
    // through max() so the loop through the trails cannot build up. Late in
    // the beat it is too faint to show and is not read at all.
    float echo_gain = 0.45 * kick * memory;
    if (pc.output_index != NUM_IMAGES - 1 && echo_gain > 0.015) {
        float zoom = 0.96 - 0.02 * mod(section, 2.0);
        ivec2 q = clamp(ivec2(0.5 * vec2(size) + from_centre * zoom), ivec2(0), last);
        vec3 echo = imageLoad(images[NUM_IMAGES - 1], q).rgb;
        col = max(col, echo * echo_gain);
    }

    store_image(pc.output_index, p, vec4(clamp(col, 0.0, 1.0), 1.0));
}
