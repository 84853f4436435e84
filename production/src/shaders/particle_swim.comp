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

// Pass 2: streaks swimming with a flow field that curls around the attractors.
// Every cell of a grid holds one particle; a particle lives a second or two,
// running along the local stream, and is drawn as a short bright streak.

shared vec2 attractors[3];

vec2 flow(vec2 q, float t) {
    vec3 waves = fast_sin(vec3(q.x * 2.1 + t * 0.4, q.y * 2.7 - t * 0.3 + 1.5707963, (q.x + q.y) * 1.3));
    float a = waves.x + waves.y + 0.5 * waves.z;
    vec2 dir = fast_sin(vec2(a * 1.6 + 1.5707963, a * 1.6));
    // Swirl round the nearest attractor.
    vec2 to = attractors[0] - q;
    vec2 to1 = attractors[1] - q;
    vec2 to2 = attractors[2] - q;
    to = dot(to1, to1) < dot(to, to) ? to1 : to;
    to = dot(to2, to2) < dot(to, to) ? to2 : to;
    float w = exp(-dot(to, to) * 12.0);
    vec2 swirl = vec2(-to.y, to.x) / (length(to) + 0.05);
    return normalize(mix(dir, swirl + to * 2.0, w) + 1e-4);
}

void make_particle(vec2 c, ivec2 size, float cell, float t, float kick, float section,
                   out vec4 segment, out vec4 colour) {
    vec2 h = hash22(c);
    float life = 1.2 + 1.3 * h.x;
    float age = fract(t / life + h.y);
    vec2 seed = c + 0.5 + (hash22(c + 17.0) - 0.5) * 0.2;
    vec2 world = (seed * cell - 0.5 * vec2(size)) / float(size.y) * vec2(1.0, -1.0);
    vec2 dir = flow(world, t) * vec2(1.0, -1.0);
    // The streak stays (nearly) inside its own cell, so a pixel looks at one cell only.
    vec2 head = seed + dir * (age - 0.5) * 0.5;
    vec2 tail = head - dir * (0.2 + 0.15 * kick);
    segment = vec4(head, tail);
    float fade = 4.0 * age * (1.0 - age);
    vec3 tint = mix(palette(0.6, section + 1.0), palette(0.9, section + 1.0), h.x * 0.7 + 0.3 * dir.x);
    colour = vec4(tint, fade * (0.45 + 0.55 * kick));
}

float sd_segment(vec2 p, vec2 a, vec2 b) {
    vec2 pa = p - a, ba = b - a;
    float h = clamp(dot(pa, ba) / max(dot(ba, ba), 1e-8), 0.0, 1.0);
    return length(pa - ba * h);
}

void EP() {
    float t = pc.time;
    float kick = kick_of(t);
    float section = section_of(t);
    ivec2 size = image_size(pc.output_index);
    float cell = max(float(size.y) / 34.0, 1.0);

    uint lane = gl_LocalInvocationIndex;
    if (lane < 3u) attractors[lane] = attractor(int(lane), t);
    barrier();
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    // Everything up to the image access runs for every lane: the shared
    // values are cheapest to read outside any branch.
    bool on_image = p.x < size.x && p.y < size.y;

    vec2 q = (vec2(p) + 0.5) / cell;
    float scale = cell / float(size.y);
    float width = 0.0006 + 1.5 / float(size.y);
    vec4 segment, colour;
    make_particle(floor(q), size, cell, t, kick, section, segment, colour);
    float d = sd_segment(q, segment.zw, segment.xy) * scale;
    if (!on_image || d >= width || colour.a <= 0.0) return;
    vec3 light = 1.6 * colour.rgb * (1.0 - smoothstep(0.0006, width, d)) * colour.a;

    vec4 col = load_image(pc.output_index, p);
    col.rgb = col.rgb + light * (1.0 - 0.5 * col.rgb);
    store_image(pc.output_index, p, vec4(clamp(col.rgb, 0.0, 1.0), 1.0));
}
